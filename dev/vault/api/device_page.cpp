/*
 * Builds the pages and loopback addresses used to pair a device. read_device_request validates the
 * desktop program's port, state and name. approval_page renders two forms that post those values
 * back with either approve or deny. callback_url and refusal_callback_url then send the browser to
 * the desktop program on 127.0.0.1. Values placed in HTML go through html_escape and values placed
 * in a URL go through percent_encode; kHead opens a card div that each page closes.
 */
#include "device_page.hpp"

#include <charconv>

#include "encoding.hpp"
#include "files.hpp"

namespace ombrix::vault {
namespace {

// The later value wins when a key repeats, as in the desktop program's own query reader.
const std::string* last_value(const std::multimap<std::string, std::string>& params,
                              const std::string& key) {
  // Elements with equal keys in a multimap keep their insertion order, so prev(range.second) is
  // the one inserted last.
  const auto range = params.equal_range(key);
  if (range.first == range.second) return nullptr;
  return &std::prev(range.second)->second;
}

// These are the unreserved characters of RFC 3986: letters, digits, and - . _ ~.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// This head leaves the card div open, so every page built from it ends with "</div>".
constexpr const char* kHead =
    "<!doctype html><meta charset=\"utf-8\"><title>Ombrix</title><style>"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#0f2137;color:#eef2f8;font:16px/1.5 Montserrat,system-ui,sans-serif}"
    ".card{max-width:380px;padding:34px 32px;border:1px solid rgba(255,255,255,.1);"
    "border-radius:16px;background:rgba(255,255,255,.04);text-align:center}"
    ".mark{width:38px;height:38px;border-radius:11px;background:#1d3a57;color:#fff;"
    "font-weight:700;display:flex;align-items:center;justify-content:center;margin:0 auto 16px}"
    "p{margin:0 0 18px;color:#9fb0c6;font-size:15px}h1{font-size:19px;margin:0 0 10px}"
    "form{display:inline-block;margin:0 6px}button{font:inherit;padding:8px 18px;border-radius:9px;"
    "border:1px solid rgba(255,255,255,.2);background:#1d3a57;color:#fff;cursor:pointer}"
    "button.main{background:#2f7de1;border-color:#2f7de1}"
    "</style><div class=\"card\"><div class=\"mark\">O</div>";

// The port is a validated integer and needs no escaping; state and name are escaped for use inside
// the quoted attribute values.
std::string hidden_fields(const DeviceRequest& request) {
  return "<input type=\"hidden\" name=\"port\" value=\"" + std::to_string(request.port) + "\">" +
         "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(request.state) + "\">" +
         "<input type=\"hidden\" name=\"name\" value=\"" + html_escape(request.name) + "\">";
}

}  // namespace

tl::expected<DeviceRequest, std::string> read_device_request(
    const std::multimap<std::string, std::string>& params) {
  DeviceRequest request;
  const std::string* port = last_value(params, "port");
  if (port == nullptr) return failure("paramètre « port » manquant");
  // from_chars must consume the whole value: "80" passes, but "+80", " 80" and "80a" fail. The
  // range check then rejects 0 and 65536.
  const auto parsed = std::from_chars(port->data(), port->data() + port->size(), request.port);
  if (parsed.ec != std::errc() || parsed.ptr != port->data() + port->size() || request.port < 1 ||
      request.port > 65535) {
    return failure("paramètre « port » invalide");
  }
  const std::string* state = last_value(params, "state");
  // Because state holds only unreserved characters, percent_encode leaves it unchanged in the
  // callback addresses.
  if (state == nullptr || state->empty() || state->size() > 256) {
    return failure("paramètre « state » manquant ou invalide");
  }
  for (const char c : *state) {
    if (!unreserved(c)) return failure("paramètre « state » invalide");
  }
  request.state = *state;
  const std::string* name = last_value(params, "name");
  request.name = name != nullptr ? *name : std::string();
  // The length limit applies to the name as received, before the default is filled in.
  if (request.name.size() > 200) return failure("paramètre « name » trop long");
  if (request.name.empty()) request.name = "Appareil";
  return request;
}

std::string approval_page(const DeviceRequest& request, const std::string& username,
                          const std::string& org) {
  // Both forms post to /fr/device with the same hidden fields; only the submit button's name,
  // approve or deny, tells the two answers apart.
  return std::string(kHead) + "<h1>Autoriser cet appareil ?</h1><p>« " + html_escape(request.name) +
         " » demande l'accès au coffre <strong>" + html_escape(org) + "</strong> (" +
         html_escape(username) + ").</p>" + "<form method=\"post\" action=\"/fr/device\">" +
         hidden_fields(request) +
         "<button class=\"main\" type=\"submit\" name=\"approve\" "
         "value=\"1\">Autoriser</button></form>" +
         "<form method=\"post\" action=\"/fr/device\">" + hidden_fields(request) +
         "<button type=\"submit\" name=\"deny\" value=\"1\">Refuser</button></form></div>";
}

std::string message_page(const std::string& sentence) {
  return std::string(kHead) + "<p>" + html_escape(sentence) + "</p></div>";
}

std::string callback_url(const DeviceRequest& request, const std::string& token,
                         const std::string& username, const std::string& org) {
  return "http://127.0.0.1:" + std::to_string(request.port) +
         "/callback?token=" + percent_encode(token) + "&state=" + percent_encode(request.state) +
         "&username=" + percent_encode(username) + "&org=" + percent_encode(org);
}

std::string refusal_callback_url(const DeviceRequest& request) {
  // This address carries no token, only the error and the state for the desktop program to match
  // against its request.
  return "http://127.0.0.1:" + std::to_string(request.port) +
         "/callback?error=access_denied&state=" + percent_encode(request.state);
}

}  // namespace ombrix::vault
