#include "cli/status_view.hpp"

#include <fmt/format.h>

namespace ombrix::cli {
namespace {

std::string text_of(const nlohmann::json& object, const char* member) {
  if (!object.is_object()) return {};
  auto found = object.find(member);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

void line(std::string& out, const char* label, const std::string& value) {
  out += fmt::format("  {:<28}{}\n", std::string(label) + " :", value);
}

std::string or_dash(const std::string& text) { return text.empty() ? "—" : text; }

}  // namespace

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
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  std::string text = fmt::format("{:.1f} {}", value, units[unit]);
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
  return phase.empty() ? "inconnue" : phase;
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
    if (snapshot.running && !connected) account += " (non connecté)";
  }
  line(out, "Compte et foyer", account);
  line(out, "Zone", or_dash(text_of(session, "syncZone")));
  line(out, "Dossier local", or_dash(text_of(session, "syncRoot")));

  if (snapshot.status) {
    const auto& status = *snapshot.status;
    const std::string phase = text_of(status, "phase");
    line(out, "Phase", phase_label(phase));
    const auto last = status.is_object() ? status.find("lastSync") : status.end();
    if (last != status.end() && last->is_number_integer()) {
      line(out, "Dernière synchro réussie", time_ago(last->get<std::int64_t>(), now));
    } else {
      line(out, "Dernière synchro réussie", "aucune depuis le démarrage");
    }
    const std::string message = text_of(status, "message");
    if (phase == "error") {
      line(out, "Dernière erreur", or_dash(message));
    } else {
      if (!message.empty()) line(out, "Dernier bilan", message);
      line(out, "Dernière erreur", "aucune");
    }
  } else {
    line(out, "Phase", "inconnue");
    line(out, "Dernière passe (journal)", snapshot.last_pass.value_or("aucune trace"));
  }

  if (snapshot.held && snapshot.held->is_array()) {
    const auto& held = *snapshot.held;
    if (held.empty()) {
      line(out, "Suppressions retenues", "aucune");
    } else {
      line(out, "Suppressions retenues",
           fmt::format("{} (ombrix call list_held_deletions)", held.size()));
      std::size_t shown = 0;
      for (const auto& item : held) {
        if (shown++ == 5) {
          out += "      …\n";
          break;
        }
        const std::string path = item.is_string() ? item.get<std::string>() : text_of(item, "path");
        out += "      " + or_dash(path) + "\n";
      }
    }
  }
  return out;
}

std::optional<std::string> render_event(const nlohmann::json& event, bool live) {
  const std::string name = text_of(event, "event");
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
    std::string verb = kind;
    if (kind == "downloaded") verb = "reçu";
    if (kind == "uploaded") verb = "envoyé";
    if (kind == "moved") verb = "déplacé";
    if (kind == "folder") verb = "dossier";
    if (kind == "removed") verb = "supprimé";
    if (kind == "pushed") verb = "poussé";
    if (kind == "conflict") verb = "conflit";
    return verb + " : " + or_dash(text_of(payload, "path"));
  }
  if (name == "sync:progress") {
    const std::string arrow = text_of(payload, "direction") == "up" ? "↑" : "↓";
    const std::uint64_t done = payload.value("done", std::uint64_t{0});
    const auto total = payload.find("total");
    const bool known = total != payload.end() && total->is_number_integer() && *total >= 0;
    if (!live && !(known && done >= total->get<std::uint64_t>())) return std::nullopt;
    std::string text =
        fmt::format("{} {} {}", arrow, or_dash(text_of(payload, "name")), byte_size(done));
    if (known) {
      const auto all = total->get<std::uint64_t>();
      text += " / " + byte_size(all);
      if (live && all > 0) {
        const int width = 20;
        const int filled = static_cast<int>(width * std::min<std::uint64_t>(done, all) / all);
        text += " [" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(width - filled), '.') + "]";
      }
    }
    return text;
  }
  return std::nullopt;
}

}  // namespace ombrix::cli
