/*
 * Gives each error kind its name, code and French sentence. From an AppError it builds the user's
 * message, the technical detail, a JSON object with both, and a one-line diagnostic. Everything
 * reads the static table kKinds through info, indexed by the kind's value. The kind decides
 * whether the payload text joins the sentence, goes to the detail, or is dropped when the error is
 * made.
 */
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

// Rows must follow the order of ErrorKind, since info indexes this table by the kind's value.
constexpr std::array<KindInfo, kErrorKindCount> kKinds = {{
    {"Unauthorized", "unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué."},
    {"ReadOnly", "read_only",
     "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation."},
    {"NotFound", "not_found", "Introuvable."},
    {"AlreadyExists", "already_exists", "La cible existe déjà."},
    {"MissingParent", "missing_parent", "Dossier parent manquant."},
    {"Locked", "locked", "Le fichier est en cours d'analyse. Il sera repris dans un instant."},
    {"QuotaExceeded", "quota_exceeded", "Espace de stockage insuffisant."},
    {"Http", "http", ""},  // by status, see http_sentence
    {"Network", "network", "Le coffre est injoignable : vérifiez la connexion."},
    {"Protocol", "protocol", "Réponse WebDAV illisible : "},
    {"NotConnected", "not_connected", "Aucun compte connecté."},
    {"Keychain", "keychain",
     "Trousseau système inaccessible : vérifiez que le trousseau de votre session est ouvert, "
     "puis réessayez."},
    {"State", "state",
     "La base d'état locale est inutilisable : redémarrez Ombrix ; rien n'est perdu dans vos "
     "fichiers."},
    {"WrongOwner", "wrong_owner", ""},
    {"Other", "other", ""},
}};

const KindInfo& info(ErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // An out-of-range kind stops the program rather than reading past the table.
  if (index >= kKinds.size()) {
    std::fputs("ombrix: error kind out of range\n", stderr);
    std::abort();
  }
  return kKinds[index];
}

// The kinds whose payload text is part of the sentence (a French text written by this program).
// The payload of Network, Keychain and State is a library's own text: it goes to the detail.
bool text_in_sentence(ErrorKind kind) {
  return kind == ErrorKind::Protocol || kind == ErrorKind::WrongOwner || kind == ErrorKind::Other;
}

// What an HTTP status means for the user, with the number kept for whoever asks for help.
std::string http_sentence(std::uint16_t status) {
  const std::string number = std::to_string(status);
  // A few statuses get their own sentence and the rest are worded by range. 503 gives the server
  // sentence, 404 gives "Le coffre a refusé la demande (404).", and 302 gives the
  // unexpected-answer one.
  if (status == 413) return "Fichier trop volumineux pour le coffre (413).";
  if (status == 414) return "Chemin trop long pour le coffre (414) : raccourcissez le nom.";
  if (status == 429)
    return "Le coffre demande de ralentir (429) : nouvel essai à la prochaine passe.";
  if (status >= 500)
    return "Le coffre a rencontré une erreur (" + number + ") : réessayez dans quelques minutes.";
  if (status >= 400) return "Le coffre a refusé la demande (" + number + ").";
  return "Réponse inattendue du coffre (" + number + ").";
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
  // Http keeps only the status and the kinds with text keep the text; for every other kind the
  // text is discarded.
  if (kind == ErrorKind::Http) return AppError(kind, status);
  if (has_text(kind)) return AppError(kind, std::move(text));
  return AppError(kind);
}

std::string_view AppError::code() const { return kind_code(kind_); }

std::string AppError::message() const {
  const KindInfo& kind_info = info(kind_);
  std::string out(kind_info.message);
  // A set sentence_ replaces everything else. Otherwise Http is worded from its status, and text
  // kinds append their payload to the fixed prefix, which is empty for WrongOwner and Other.
  if (!sentence_.empty()) {
    out = sentence_;
  } else if (kind_ == ErrorKind::Http) {
    out = http_sentence(status_);
  } else if (text_in_sentence(kind_)) {
    out += text_;
  }
  if (path_.empty()) return out;
  // A path goes in parentheses after a text kind's sentence. Otherwise the final period gives way
  // to " : path", so NotFound at "a/b" reads "Introuvable : a/b".
  if (text_in_sentence(kind_)) return out + " (" + path_ + ")";
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out + " : " + path_;
}

std::string AppError::detail() const {
  std::string out;
  if (kind_ == ErrorKind::Http) {
    // A context names the request and its answer, status included.
    if (!context_.empty()) return context_;
    out = "HTTP " + std::to_string(status_);
  } else if (has_text(kind_) && !text_in_sentence(kind_)) {
    out = text_;
  }
  // A context is joined with " — " after any payload, or stands alone when there is none.
  if (!context_.empty()) out += out.empty() ? context_ : " — " + context_;
  return out;
}

nlohmann::ordered_json AppError::to_json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["code"] = std::string(code());
  object["message"] = message();
  const std::string more = detail();
  object["detail"] = more.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(more);
  return object;
}

std::string AppError::diagnostic() const {
  std::string out(kind_name(kind_));
  if (kind_ == ErrorKind::Http) {
    // Http prints as "Http(503)". Kinds with text print as Other("…"), with the text JSON-escaped
    // and invalid UTF-8 replaced instead of throwing.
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
