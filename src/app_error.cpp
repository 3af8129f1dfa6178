#include "app_error.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace ombrix {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view code;
  // Fixed French text; for payload kinds, the part that precedes the payload.
  std::string_view message;
};

constexpr std::array<KindInfo, kErrorKindCount> kKinds = {{
    {"Unauthorized", "unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué."},
    {"ReadOnly", "read_only",
     "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation."},
    {"NotFound", "not_found", "Introuvable."},
    {"AlreadyExists", "already_exists", "La cible existe déjà."},
    {"MissingParent", "missing_parent", "Dossier parent manquant."},
    {"Locked", "locked", "Le fichier est en cours d'analyse. Il sera repris dans un instant."},
    {"QuotaExceeded", "quota_exceeded", "Espace de stockage insuffisant."},
    {"Http", "http", "Le serveur a répondu "},
    {"Network", "network", "Réseau indisponible : "},
    {"Protocol", "protocol", "Réponse WebDAV illisible : "},
    {"NotConnected", "not_connected", "Aucun compte connecté."},
    {"Keychain", "keychain", "Trousseau système inaccessible : "},
    {"State", "state", "Base d'état locale : "},
    {"WrongOwner", "wrong_owner", ""},
    {"Other", "other", ""},
}};

const KindInfo& info(ErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kKinds.size()) {
    std::fputs("ombrix: error kind out of range\n", stderr);
    std::abort();
  }
  return kKinds[index];
}

bool has_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Network:
    case ErrorKind::Protocol:
    case ErrorKind::Keychain:
    case ErrorKind::State:
    case ErrorKind::WrongOwner:
    case ErrorKind::Other:
      return true;
    case ErrorKind::Unauthorized:
    case ErrorKind::ReadOnly:
    case ErrorKind::NotFound:
    case ErrorKind::AlreadyExists:
    case ErrorKind::MissingParent:
    case ErrorKind::Locked:
    case ErrorKind::QuotaExceeded:
    case ErrorKind::Http:
    case ErrorKind::NotConnected:
      return false;
  }
  return false;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) { return info(kind).name; }
std::string_view kind_code(ErrorKind kind) { return info(kind).code; }

AppError AppError::of(ErrorKind kind, std::string text, std::uint16_t status) {
  if (kind == ErrorKind::Http) return AppError(kind, status);
  if (has_text(kind)) return AppError(kind, std::move(text));
  return AppError(kind);
}

std::string_view AppError::code() const { return kind_code(kind_); }

std::string AppError::message() const {
  const KindInfo& kind_info = info(kind_);
  std::string out(kind_info.message);
  if (kind_ == ErrorKind::Http) {
    out += std::to_string(status_);
    out += '.';
  } else if (has_text(kind_)) {
    out += text_;
  }
  if (path_.empty()) return out;
  if (has_text(kind_)) return out + " (" + path_ + ")";
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out + " : " + path_;
}

nlohmann::ordered_json AppError::to_json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["code"] = std::string(code());
  object["message"] = message();
  return object;
}

std::string AppError::diagnostic() const {
  std::string out(kind_name(kind_));
  if (kind_ == ErrorKind::Http) {
    out += "(" + std::to_string(status_) + ")";
  } else if (has_text(kind_)) {
    // The quoted form escapes like a JSON string, so a payload with quotes stays readable.
    out += "(" +
           nlohmann::json(text_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ")";
  }
  return out;
}

}  // namespace ombrix
