// Browser pairing: a one-shot HTTP/1.1 listener on 127.0.0.1 that receives the device token when
// the user approves this computer on the web application's device page. The browser is opened on
// a hand-off page, a file only this user can read (mode 0600 in a private folder), that sends it
// on to the device page: the state token never appears in a process's arguments or on the
// listener, so another local user who sees the browser's command line or finds the port cannot
// learn it, and the listener accepts the callback only with that state. Each `pair` call owns its
// own listener, port, state token and hand-off file; nothing is shared between calls, so several
// may run at once.
// `pair` blocks for up to the deadline: run it on the pool for blocking work, never on the main
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "config/config.hpp"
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
// Names of the hand-off pages: "appairage-{16 hex digits}.html".
inline constexpr std::string_view kHandoffPrefix = "appairage-";
inline constexpr std::string_view kHandoffSuffix = ".html";
// The error of an attempt that the person refused on the device page, and of one cancelled from
// the window.
inline constexpr std::string_view kRefusedMessage =
    "Connexion refusée dans le navigateur : cet ordinateur n'a pas été autorisé.";
inline constexpr std::string_view kCancelledMessage = "appairage interrompu : annulé";

struct PairingOptions {
  // How long the listener waits for the browser once it has been opened.
  std::chrono::milliseconds time_limit = kPairingTimeLimit;
  // Called once the listener is bound, before the browser is opened, with the port and the URL
  // about to be opened (the hand-off page's file URL).
  std::function<void(std::uint16_t port, const std::string& url)> on_listening;
  // Where the hand-off page is written; empty: the runtime folder of the program
  // ($XDG_RUNTIME_DIR/com.ombrix.desktop, else the configuration folder). It must be a folder of
  // this user that nobody else may read or write.
  std::filesystem::path handoff_folder;
  // Ends the wait early ("appairage interrompu : annulé"), e.g. when the application quits.
  std::stop_token stop;
};

// Runs one pairing attempt: binds 127.0.0.1 on a port the system picks, writes the hand-off page
// that sends the browser on to the device page (settings' `appUrl` and `deviceName`), opens it
// through the opener, then waits for the callback. A callback with a wrong state is answered 400
// and the wait goes on. The port is released and the hand-off page removed before this returns,
// whatever the outcome. Errors: Other "écoute locale impossible : …", "adresse d'écoute
// inattendue", "générateur aléatoire indisponible : …", "page d'appairage : …", "ouverture du
// navigateur : …", "Délai dépassé : aucune réponse du navigateur.", "écoute locale interrompue :
// …", "appairage interrompu : …", kRefusedMessage (a callback with "error" and the right state:
// the person refused on the device page); Protocol "callback sans username".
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

// The hand-off page: an HTML document that sends the browser to `device_page` at once (the URL
// escaped for an HTML attribute), with a link for a browser that does not follow it, and no
// referrer.
std::string handoff_page(std::string_view device_page);

// "file://" and the path, percent-encoded where a URL needs it: what the browser is opened on.
std::string file_url(const std::filesystem::path& path);

// The parameters of a request target: what follows its first "?", split on "&"; in each parameter
// the first "=" separates key and value (a parameter without "=" is ignored), "+" in the value
// stands for a space, both are percent-decoded and read as UTF-8 (ill-formed bytes replaced by
// U+FFFD); a repeated key keeps its later value.
std::map<std::string, std::string> parse_callback_query(std::string_view target);

// The HTML page answered to the browser, holding one fixed sentence (inserted as is).
std::string pairing_page(std::string_view sentence);

}  // namespace ombrix::auth
