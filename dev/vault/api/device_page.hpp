// The web application's device page ("/fr/device"): what the browser sees when the desktop
// program asks to be paired, and the address it is sent back to once the device is approved.
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <tl/expected.hpp>

namespace ombrix::vault {

// What the desktop program sends in the query: "?port=P&state=S&name=N".
struct DeviceRequest {
  int port = 0;
  std::string state;
  std::string name;
};

// Reads and checks the parameters (decoded): a port from 1 to 65535, a state of 1 to 256
// unreserved URL characters, a name of at most 200 bytes ("Appareil" when empty).
tl::expected<DeviceRequest, std::string> read_device_request(
    const std::multimap<std::string, std::string>& params);

// The page with the approve and refuse buttons, for people.
std::string approval_page(const DeviceRequest& request, const std::string& username,
                          const std::string& org);
// A page holding one sentence (escaped).
std::string message_page(const std::string& sentence);

// The loopback callback of the desktop program: "http://127.0.0.1:PORT/callback?token=..&
// state=..&username=..&org=..", every value percent-encoded.
std::string callback_url(const DeviceRequest& request, const std::string& token,
                         const std::string& username, const std::string& org);
// The callback telling the desktop program that the person refused:
// "http://127.0.0.1:PORT/callback?error=access_denied&state=..".
std::string refusal_callback_url(const DeviceRequest& request);

}  // namespace ombrix::vault
