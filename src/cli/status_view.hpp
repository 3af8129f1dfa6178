// What `ombrix status` prints: the one-screen summary of an instance (or of the settings when
// none runs) and the lines of `ombrix status --watch`, in French. Pure functions over JSON answers
// of the commands and events; no I/O, safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ombrix::cli {

// What the status screen is made of. Missing parts are simply not known (no instance, a command
// the instance does not offer).
struct StatusSnapshot {
  bool running = false;                  // an instance answered on the control socket
  nlohmann::json session;                // get_session's answer (or the same members from settings)
  std::optional<nlohmann::json> status;  // get_sync_status's answer
  std::optional<nlohmann::json> held;    // list_held_deletions's answer, when the command exists
  std::optional<nlohmann::json> pass;    // get_pass_progress's answer (null: no pass under way)
  std::optional<std::string> last_pass;  // without an instance: the last pass line of the log
  // get_sync_options's answer (or the same members from settings): the bandwidth limits.
  std::optional<nlohmann::json> options;
  // The pause ({until, reason}) from the status, or without an instance from the settings; null
  // or absent: not paused.
  nlohmann::json paused;
};

// The pause line: "non", "jusqu'à la reprise (ombrix resume)", "encore 25 min (ombrix resume
// pour reprendre)", "connexion facturée à l'usage (reprend avec une connexion non limitée)".
std::string pause_text(const nlohmann::json& paused, std::int64_t now);

// "à l'instant", "il y a 45 s", "il y a 2 min", "il y a 3 h", "il y a 2 j".
std::string time_ago(std::int64_t then, std::int64_t now);
// "1,5 Mo", "320 o", "12,0 Ko".
std::string byte_size(std::uint64_t bytes);
// A bandwidth limit in KiB/s as people read it: "512 Ko/s", "1 Mo/s", "1,5 Mo/s".
std::string rate_label(std::int64_t kibps);
// "à jour", "synchronisation en cours", "en erreur", "désactivée".
std::string phase_label(const std::string& phase);

// The counts of a pass ("sync:pass", get_pass_progress) in a line: "fichiers : 12 / 340,
// 3,2 Mo / 48,0 Mo, en cours : /Famille/a.pdf"; with `bar`, a bar of the bytes (of the files when
// no bytes move) follows.
std::string pass_line(const nlohmann::json& counts, bool bar);

// The whole screen, lines ending in "\n".
std::string render_status(const StatusSnapshot& snapshot, std::int64_t now);

// One event of the stream as a line for --watch (no line end), or nothing for events it does not
// show. `live` is the terminal form: the pass's counts as they go, with a bar. Piped output shows
// the pass's counts only when it has planned and when it is over; per-file progress is never
// shown (the pass's line names the current file, and each finished file has its activity line).
std::optional<std::string> render_event(const nlohmann::json& event, bool live);

}  // namespace ombrix::cli
