// Browser pairing: a one-shot HTTP/1.1 listener on 127.0.0.1 that receives the device token when
// the user approves this computer on the web application's device page. The browser is opened on
// the listener's start address ("/start"), which redirects it once to the device page: the state
// token never appears in a process's arguments, and a second request for the start address (some
// other program read it first) aborts the attempt. Each `pair` call owns its
// own listener, port and state token; nothing is shared between calls, so several may run at once.
// `pair` blocks for up to the deadline: run it on the pool for blocking work, never on the main
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "config.hpp"
#include "platform/opener.hpp"

namespace ombrix::auth {

// What the browser brings back once the device is approved.
struct PairingReply {
  std::string token;               // the device token
  std::string username;            // the account's user name
  std::optional<std::string> org;  // the household's or organisation's display name

  bool operator==(const PairingReply&) const = default;
};

inline constexpr std::chrono::seconds kPairingTimeLimit{300};
// The web application's device page, appended to `appUrl`.
inline constexpr std::string_view kDevicePagePath = "/fr/device";
// The listener's one-use start address.
inline constexpr std::string_view kStartPath = "/start";

struct PairingOptions {
  // How long the listener waits for the browser once it has been opened.
  std::chrono::milliseconds time_limit = kPairingTimeLimit;
  // Called once the listener is bound, before the browser is opened, with the port and the URL
  // about to be opened (the start address).
  std::function<void(std::uint16_t port, const std::string& url)> on_listening;
  // Ends the wait early ("appairage interrompu : annulé"), e.g. when the application quits.
  std::stop_token stop;
};

// Runs one pairing attempt: binds 127.0.0.1 on a port the system picks, opens the start address
// through the opener, sends the browser on to the device page (settings' `appUrl` and
// `deviceName`), then waits for the callback. A callback with a wrong state is answered 400 and
// the wait goes on. The port is released before this returns, whatever the outcome.
// Errors: Other "écoute locale impossible : …", "adresse d'écoute inattendue",
// "générateur aléatoire indisponible : …", "ouverture du navigateur : …",
// "Délai dépassé : aucune réponse du navigateur.", "écoute locale interrompue : …",
// "Appairage annulé : l'adresse de départ a été ouverte deux fois …",
// "appairage interrompu : …"; Protocol "callback sans username".
Result<PairingReply> pair(const config::Settings& settings, platform::Opener& opener,
                          const PairingOptions& options = {});

// The pieces of `pair`, exposed for tests.

// 32 bytes from the system's secure generator as 64 lower-case hexadecimal characters.
Result<std::string> draw_state_token();

// Every byte that is not an ASCII letter or digit written as "%" and two upper-case hex digits.
std::string encode_device_name(std::string_view name);

// "{appUrl without trailing /}/fr/device?port={port}&state={state}&name={encoded name}".
std::string device_page_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                            std::string_view device_name);

// "http://127.0.0.1:{port}/start": what the browser is opened on.
std::string start_url(std::uint16_t port);

// The parameters of a request target: what follows its first "?", split on "&"; in each parameter
// the first "=" separates key and value (a parameter without "=" is ignored), "+" in the value
// stands for a space, both are percent-decoded and read as UTF-8 (ill-formed bytes replaced by
// U+FFFD); a repeated key keeps its later value.
std::map<std::string, std::string> parse_callback_query(std::string_view target);

// The HTML page answered to the browser, holding one fixed sentence (inserted as is).
std::string pairing_page(std::string_view sentence);

}  // namespace ombrix::auth
