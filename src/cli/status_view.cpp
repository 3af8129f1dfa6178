/*
 * Turns the JSON answers and events of a running instance into the French text of `ombrix status`
 * and its watch mode. Small helpers read one string member, align a labelled row, and word times,
 * sizes, rates and phases. pass_line and pause_text build single values from those helpers.
 * render_status walks a StatusSnapshot from top to bottom, and where the status and the session
 * both hold a field it prefers the status. render_event maps one stream event to one line or to
 * nothing.
 */
#include "cli/status_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cli/pause_duration.hpp"

namespace ombrix::cli {
namespace {

// Gives an empty string for a non-object, a missing member or a non-string value. Every caller
// treats empty as "not known" and cannot tell it from a real empty string.
std::string text_of(const nlohmann::json& object, const char* member) {
  if (!object.is_object()) return {};
  auto found = object.find(member);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Indents two spaces and left-aligns "label :" in 28 columns, so the values of all rows start in
// one column.
void line(std::string& out, const char* label, const std::string& value) {
  out += fmt::format("  {:<28}{}\n", std::string(label) + " :", value);
}

std::string or_dash(const std::string& text) { return text.empty() ? "—" : text; }

}  // namespace

// A `then` in the future counts as zero seconds. Each range truncates: 125 s gives "il y a 2 min",
// 7199 s "il y a 1 h" and 90000 s "il y a 1 j".
std::string time_ago(std::int64_t then, std::int64_t now) {
  const std::int64_t seconds = now > then ? now - then : 0;
  if (seconds < 5) return "à l'instant";
  if (seconds < 60) return fmt::format("il y a {} s", seconds);
  if (seconds < 3600) return fmt::format("il y a {} min", seconds / 60);
  if (seconds < 86400) return fmt::format("il y a {} h", seconds / 3600);
  return fmt::format("il y a {} j", seconds / 86400);
}

std::string byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} o", bytes);
  const char* units[] = {"Ko", "Mo", "Go", "To"};
  // From 1024 bytes up, the value is divided once, then again by 1024 while it stays at or above
  // 1024, stopping at To. So 1536 bytes gives "1,5 Ko" and 5 MiB gives "5,0 Mo".
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  std::string text = fmt::format("{:.1f} {}", value, units[unit]);
  // fmt writes a decimal point, and it becomes a comma for French output.
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

std::string rate_label(std::int64_t kibps) {
  // Below 1024 the value stays in Ko/s, so 1000 gives "1000 Ko/s". Above that, 2048 gives "2 Mo/s"
  // and 1536 gives "1,5 Mo/s".
  if (kibps < 1024) return fmt::format("{} Ko/s", kibps);
  // Whole megabytes without decimals; others with one, written the French way.
  if (kibps % 1024 == 0) return fmt::format("{} Mo/s", kibps / 1024);
  std::string text = fmt::format("{:.1f} Mo/s", static_cast<double>(kibps) / 1024.0);
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

std::string phase_label(const std::string& phase) {
  if (phase == "idle") return "à jour";
  if (phase == "syncing") return "synchronisation en cours";
  if (phase == "error") return "en erreur";
  if (phase == "disabled") return "désactivée (non connecté ou pas de dossier choisi)";
  // Phases not listed here are shown as they come; only an empty phase reads "inconnue".
  return phase.empty() ? "inconnue" : phase;
}

std::string pass_line(const nlohmann::json& counts, bool bar) {
  // A member that is missing, not an integer or negative counts as 0, so a partial payload still
  // yields a line.
  const auto number = [&](const char* member) -> std::uint64_t {
    const auto found = counts.is_object() ? counts.find(member) : counts.end();
    if (found == counts.end() || !found->is_number_integer()) return std::uint64_t{0};
    const auto value = found->get<std::int64_t>();
    return value < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(value);
  };
  const std::uint64_t files_done = number("filesDone");
  const std::uint64_t files_total = number("filesTotal");
  const std::uint64_t bytes_done = number("bytesDone");
  const std::uint64_t bytes_total = number("bytesTotal");
  std::string text = fmt::format("fichiers : {} / {}", files_done, files_total);
  if (bytes_total > 0) text += ", " + byte_size(bytes_done) + " / " + byte_size(bytes_total);
  const std::string current = text_of(counts, "current");
  if (!current.empty()) text += ", en cours : " + current;
  if (bar) {
    const std::uint64_t done = bytes_total > 0 ? bytes_done : files_done;
    const std::uint64_t all = bytes_total > 0 ? bytes_total : files_total;
    constexpr std::uint64_t kWidth = 20;
    // The bar follows bytes when any are to move, and files otherwise; with nothing to count it is
    // full. Example: 3 Mo done of 48 Mo gives 20 × 3 / 48 = 1 mark, "[#...................]".
    // Capping done at all keeps the marks within 20 cells.
    const std::uint64_t filled = all == 0 ? kWidth : kWidth * std::min(done, all) / all;
    text += " [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
  }
  return text;
}

std::string pause_text(const nlohmann::json& paused, std::int64_t now) {
  if (!paused.is_object()) return "non";
  // A metered-connection pause is checked first and shows no end time, whatever "until" holds.
  if (text_of(paused, "reason") == "metered")
    return "connexion facturée à l'usage (reprend avec une connexion non limitée)";
  const auto until = paused.find("until");
  if (until == paused.end() || !until->is_number_integer())
    return "jusqu'à la reprise (ombrix resume)";
  // "until" is in milliseconds and `now` in seconds. A time already past reads "encore 0 s",
  // because remaining_text clamps negatives. Example: until 1500000 ms at now 0 gives 1500 s,
  // "encore 25 min".
  return "encore " + remaining_text(until->get<std::int64_t>() / 1000 - now) +
         " (ombrix resume pour reprendre)";
}

std::string render_status(const StatusSnapshot& snapshot, std::int64_t now) {
  std::string out = "Ombrix — état de la synchronisation\n";
  const auto& session = snapshot.session;
  line(out, "Instance",
       snapshot.running ? "en cours" : "Ombrix ne tourne pas (valeurs des réglages enregistrés)");
  const std::string user = text_of(session, "username");
  const std::string org = text_of(session, "org");
  const bool connected = session.is_object() && session.value("connected", false);
  std::string account;
  if (user.empty()) {
    account = "non connecté";
  } else {
    account = org.empty() ? user : user + " — " + org;
    // The "(non connecté)" mark is added only for a running instance. A session built from
    // settings always has connected false, so the mark would otherwise show on every account.
    if (snapshot.running && !connected) account += " (non connecté)";
  }
  line(out, "Compte et foyer", account);
  line(out, "Zone", or_dash(text_of(session, "syncZone")));
  line(out, "Dossier local", or_dash(text_of(session, "syncRoot")));
  // The running instance's status says which folders its passes leave out; without one, the
  // settings do.
  const auto excluded_of = [](const nlohmann::json& object) -> const nlohmann::json* {
    if (!object.is_object()) return nullptr;
    const auto found = object.find("excludedFolders");
    return found != object.end() && found->is_array() ? &*found : nullptr;
  };
  // The status's list, when it is an array, wins over the session's. Non-string entries are
  // skipped.
  const nlohmann::json* excluded = snapshot.status ? excluded_of(*snapshot.status) : nullptr;
  if (excluded == nullptr) excluded = excluded_of(session);
  if (excluded != nullptr && !excluded->empty()) {
    std::string folders;
    for (const auto& folder : *excluded) {
      if (!folder.is_string()) continue;
      folders += (folders.empty() ? "" : ", ") + folder.get<std::string>();
    }
    line(out, "Non synchronisés", folders);
  } else {
    line(out, "Non synchronisés", "aucun dossier");
  }
  // When the status holds a "paused" member, that member is used even if it is null, which reads
  // "non". The snapshot's own pause is used only when there is no status or no such member.
  const nlohmann::json& paused =
      snapshot.status && snapshot.status->is_object() && snapshot.status->contains("paused")
          ? (*snapshot.status)["paused"]
          : snapshot.paused;
  line(out, "En pause", pause_text(paused, now));

  if (snapshot.status) {
    const auto& status = *snapshot.status;
    const std::string phase = text_of(status, "phase");
    line(out, "Phase", phase_label(phase));
    const auto last = status.is_object() ? status.find("lastSync") : status.end();
    // "lastSync" is compared with `now` as seconds, while each failed item's "at" is first divided
    // from milliseconds.
    if (last != status.end() && last->is_number_integer()) {
      line(out, "Dernière synchro réussie", time_ago(last->get<std::int64_t>(), now));
    } else {
      line(out, "Dernière synchro réussie", "aucune depuis le démarrage");
    }
    const std::string message = text_of(status, "message");
    // Only the error phase shows the message as the last error, with its detail. Other phases show
    // it as the last summary and report no error.
    if (phase == "error") {
      line(out, "Dernière erreur", or_dash(message));
      const std::string detail = text_of(status, "detail");
      if (!detail.empty()) line(out, "Détails", detail);
    } else {
      if (!message.empty()) line(out, "Dernier bilan", message);
      line(out, "Dernière erreur", "aucune");
    }
    // [{path, message, detail, at}]: the items the last pass could not sync.
    const auto failed = status.is_object() ? status.find("failedItems") : status.end();
    if (failed != status.end() && failed->is_array() && !failed->empty()) {
      line(out, "Fichiers en échec",
           fmt::format("{} (réessayés à chaque passe ; ombrix call retry_failed_items pour "
                       "réessayer tout de suite)",
                       failed->size()));
      std::size_t shown = 0;
      for (const auto& item : *failed) {
        // The check runs before printing, so up to ten items are listed and the ellipsis appears
        // only when an eleventh exists.
        if (shown++ == 10) {
          out += "      …\n";
          break;
        }
        std::string text = "      " + text_of(item, "path") + " — " + text_of(item, "message");
        const auto at = item.is_object() ? item.find("at") : item.end();
        if (at != item.end() && at->is_number_integer())
          text += " (" + time_ago(at->get<std::int64_t>() / 1000, now) + ")";
        out += text + "\n";
        const std::string detail = text_of(item, "detail");
        if (!detail.empty()) out += "        " + detail + "\n";
      }
    }
  } else {
    line(out, "Phase", "inconnue");
    line(out, "Dernière passe (journal)", snapshot.last_pass.value_or("aucune trace"));
  }

  if (snapshot.options && snapshot.options->is_object()) {
    // Shown only when set: most people never limit anything.
    const auto limit = [&](const char* member) -> std::optional<std::int64_t> {
      const auto found = snapshot.options->find(member);
      if (found == snapshot.options->end() || !found->is_number_integer()) return std::nullopt;
      return found->get<std::int64_t>();
    };
    // A missing, null or non-integer member leaves its row out entirely.
    if (const auto down = limit("maxDownloadKiBps"))
      line(out, "Limite de réception", rate_label(*down));
    if (const auto up = limit("maxUploadKiBps")) line(out, "Limite d'envoi", rate_label(*up));
  }

  if (snapshot.running) {
    // A null answer from get_pass_progress, or no answer, reads "aucune". The row is left out when
    // no instance runs.
    const bool under_way = snapshot.pass && snapshot.pass->is_object();
    line(out, "Passe en cours", under_way ? pass_line(*snapshot.pass, false) : "aucune");
  }

  if (snapshot.held && snapshot.held->is_array()) {
    // [{side, paths, count, approved}], one item per side that holds deletions back.
    std::vector<std::string> paths;
    for (const auto& side : *snapshot.held) {
      const auto listed = side.is_object() ? side.find("paths") : side.end();
      if (listed == side.end() || !listed->is_array()) continue;
      // Any side other than "local", including a missing one, gets the "sur le coffre" label.
      const std::string where =
          text_of(side, "side") == "local" ? "sur cet ordinateur" : "sur le coffre";
      for (const auto& path : *listed) {
        if (path.is_string()) paths.push_back(path.get<std::string>() + " (" + where + ")");
      }
    }
    if (paths.empty()) {
      line(out, "Suppressions retenues", "aucune");
    } else {
      // The count covers every held path, while at most five are listed, with an ellipsis only
      // when there are more.
      line(out, "Suppressions retenues",
           fmt::format("{} (ombrix call list_held_deletions, puis apply_held_deletions ou "
                       "restore_held_deletions)",
                       paths.size()));
      for (std::size_t shown = 0; shown < paths.size(); ++shown) {
        if (shown == 5) {
          out += "      …\n";
          break;
        }
        out += "      " + paths[shown] + "\n";
      }
    }
  }
  return out;
}

std::optional<std::string> render_event(const nlohmann::json& event, bool live) {
  const std::string name = text_of(event, "event");
  // A missing payload becomes null, and text_of then yields empty strings for it.
  const nlohmann::json payload =
      event.is_object() ? event.value("payload", nlohmann::json()) : nlohmann::json();
  if (name == "sync:status") {
    const std::string phase = text_of(payload, "phase");
    const std::string message = text_of(payload, "message");
    std::string text = phase_label(phase);
    if (!message.empty()) text += " — " + message;
    return text;
  }
  if (name == "sync:activity") {
    const std::string kind = text_of(payload, "kind");
    // Kinds without a French word are shown as they come.
    std::string verb = kind;
    if (kind == "downloaded") verb = "reçu";
    if (kind == "uploaded") verb = "envoyé";
    if (kind == "moved") verb = "déplacé";
    if (kind == "folder") verb = "dossier";
    if (kind == "removed") verb = "supprimé";
    if (kind == "pushed") verb = "poussé";
    if (kind == "failed") verb = "en échec";
    if (kind == "conflict") verb = "conflit";
    return verb + " : " + or_dash(text_of(payload, "path"));
  }
  if (name == "sync:pass") {
    const auto current = payload.is_object() ? payload.find("current") : payload.end();
    const bool between_files = current == payload.end() || current->is_null();
    // planned means no file is done and none is under way; over means done has reached total.
    // Example, piped with total 340: done 0 with no current file prints, done 12 is skipped, and
    // done 340 prints.
    const bool planned = payload.value("filesDone", std::uint64_t{0}) == 0 && between_files;
    const bool over = payload.value("filesDone", std::uint64_t{0}) >=
                      payload.value("filesTotal", std::uint64_t{0});
    // A pass with nothing to do (most of them) adds nothing to its status line.
    if (payload.value("filesTotal", std::uint64_t{0}) == 0) return std::nullopt;
    if (!live && !planned && !over) return std::nullopt;
    // On a terminal, every pass event that has files prints, with its bar.
    return pass_line(payload, live);
  }
  // Any other event name, or a missing one, produces no line.
  return std::nullopt;
}

}  // namespace ombrix::cli
