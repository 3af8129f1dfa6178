/*
 * Turns AppError values into a French sentence for the user, a technical detail, a JSON object and
 * a diagnostic string. A table indexed by ErrorKind gives each kind its name, code and fixed text.
 * Helpers decide whether a kind keeps a payload, and whether that payload joins the sentence or
 * the detail; others turn HTTP statuses and errno values into sentences. AppError::local maps an
 * errno to a kind and stores a finished sentence, which message() then uses before any other
 * source.
 */
#include "base/app_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace ombrix {
namespace {

// One row per kind; info finds a kind's row by its numeric value, so a row's position is its kind.
struct KindInfo {
  std::string_view name;
  std::string_view code;
  // Fixed French text; for payload kinds, the part that precedes the payload.
  std::string_view message;
};

// Rows are read by position, so their order has to follow ErrorKind's values. WrongOwner and Other
// have empty text because their payload is the whole sentence, and Http's sentence comes from
// http_sentence.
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
    // The local kinds' sentences are built by local_sentence.
    {"DiskFull", "disk_full", "Disque plein."},
    {"PermissionDenied", "permission_denied", "Accès refusé."},
    {"IoError", "io_error", "Erreur de lecture ou d'écriture du disque."},
    {"NameTooLong", "name_too_long", "Nom trop long pour le disque."},
    {"LocalNotFound", "local_not_found", "Fichier local introuvable."},
}};

// Aborts instead of returning, so a kind cast from a bad number never reads past the table.
const KindInfo& info(ErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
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
  // The exact statuses are tested before the ranges, so 413 gets its own sentence rather than the
  // generic 4xx one. For example, 503 gives "…erreur (503)…", 404 gives "…refusé la demande
  // (404).", and 302 falls through to "Réponse inattendue du coffre (302).".
  if (status == 413) return "Fichier trop volumineux pour le coffre (413).";
  if (status == 414) return "Chemin trop long pour le coffre (414) : raccourcissez le nom.";
  if (status == 429)
    return "Le coffre demande de ralentir (429) : nouvel essai à la prochaine passe.";
  if (status >= 500)
    return "Le coffre a rencontré une erreur (" + number + ") : réessayez dans quelques minutes.";
  if (status >= 400) return "Le coffre a refusé la demande (" + number + ").";
  return "Réponse inattendue du coffre (" + number + ").";
}

// The kinds that keep a text payload: AppError::of drops the text for the others, and diagnostic
// quotes it only for these. Every enumerator is listed, so the final return only catches values
// outside the enumeration.
bool has_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DiskFull:
    case ErrorKind::PermissionDenied:
    case ErrorKind::IoError:
    case ErrorKind::NameTooLong:
    case ErrorKind::LocalNotFound:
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

struct OpInfo {
  std::string_view infinitive;  // with its preposition, elided where French wants it
  std::string_view technical;   // the operation as the detail names it
};

// The infinitive goes into the user's sentence, and the technical word names the call in the
// detail. The fallback covers values outside LocalOp.
OpInfo op_info(LocalOp op) {
  switch (op) {
    case LocalOp::Open:
      return {"d'ouvrir", "open"};
    case LocalOp::Create:
      return {"de créer", "create"};
    case LocalOp::Read:
      return {"de lire", "read"};
    case LocalOp::Write:
      return {"d'écrire", "write"};
    case LocalOp::Flush:
      return {"d'enregistrer sur le disque", "fsync"};
    case LocalOp::Rename:
      return {"de mettre en place", "rename"};
    case LocalOp::Remove:
      return {"de supprimer", "unlink"};
    case LocalOp::Stat:
      return {"de lire les informations de", "stat"};
    case LocalOp::List:
      return {"de lire le dossier", "readdir"};
    case LocalOp::MakeFolder:
      return {"de créer le dossier", "mkdir"};
    case LocalOp::Trash:
      return {"de mettre à la corbeille", "trash"};
  }
  return {"d'utiliser", "?"};
}

// Any errno not listed becomes Other, which local_sentence words as "Erreur locale : …".
ErrorKind local_kind(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::PermissionDenied;
    case EIO:
      return ErrorKind::IoError;
    case ENAMETOOLONG:
      return ErrorKind::NameTooLong;
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::LocalNotFound;
    default:
      return ErrorKind::Other;
  }
}

// "Disque plein : impossible d'écrire « Film.mkv ». Libérez de la place puis réessayez."
std::string local_sentence(ErrorKind kind, LocalOp op, const std::string& name) {
  const std::string what =
      "impossible " + std::string(op_info(op).infinitive) + " « " + name + " ».";
  switch (kind) {
    case ErrorKind::DiskFull:
      return "Disque plein : " + what + " Libérez de la place puis réessayez.";
    case ErrorKind::PermissionDenied:
      return "Accès refusé : " + what + " Vérifiez les droits sur ce fichier et son dossier.";
    case ErrorKind::IoError:
      return "Erreur du disque : " + what + " Vérifiez le disque puis réessayez.";
    case ErrorKind::NameTooLong:
      return "Nom trop long pour le disque : " + what + " Raccourcissez le nom.";
    case ErrorKind::LocalNotFound:
      return "Fichier local introuvable : " + what;
    default:
      return "Erreur locale : " + what;
  }
}

}  // namespace

// strerrorname_np gives the symbolic name, such as "ENOENT", or null for an unknown number; in
// that case the number itself is printed. The system's message follows in parentheses.
std::string errno_detail(int error) {
  const char* errno_name = strerrorname_np(error);
  return fmt::format("{} ({})", errno_name != nullptr ? errno_name : std::to_string(error),
                     std::system_category().message(error));
}

bool is_local_kind(ErrorKind kind) {
  return kind == ErrorKind::DiskFull || kind == ErrorKind::PermissionDenied ||
         kind == ErrorKind::IoError || kind == ErrorKind::NameTooLong ||
         kind == ErrorKind::LocalNotFound;
}

// If shown is empty, the file's name is the last path component. A path with no slash, or one
// ending in a slash, is shown whole: "/home/a/Film.mkv" gives "Film.mkv", while "/home/a/" stays
// "/home/a/".
AppError AppError::local(int error, LocalOp op, const std::string& path, const std::string& shown) {
  const ErrorKind kind = local_kind(error);
  std::string name = shown;
  if (name.empty()) {
    const std::size_t slash = path.find_last_of('/');
    name = slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
  }
  // For example: "ENOSPC (…) — write /home/a/Film.mkv".
  const std::string technical =
      fmt::format("{} — {} {}", errno_detail(error), op_info(op).technical, path);
  std::string sentence = local_sentence(kind, op, name);
  AppError made(kind, technical);
  made.sentence_ = std::move(sentence);
  // A nonzero error number marks a local error. message() then does not append path_, and detail()
  // keeps text_ even when the kind is Other.
  made.error_number_ = error;
  made.local_path_ = path;
  made.local_op_ = op;
  return made;
}

std::string_view kind_name(ErrorKind kind) { return info(kind).name; }
std::string_view kind_code(ErrorKind kind) { return info(kind).code; }

// Http keeps only the status. For kinds without text, the text argument is dropped, so it never
// shows up in message, detail or diagnostic.
AppError AppError::of(ErrorKind kind, std::string text, std::uint16_t status) {
  if (kind == ErrorKind::Http) return AppError(kind, status);
  if (has_text(kind)) return AppError(kind, std::move(text));
  return AppError(kind);
}

std::string_view AppError::code() const { return kind_code(kind_); }

// The order of preference is: the stored sentence, then the HTTP sentence, then the fixed text
// followed by the payload for Protocol, WrongOwner and Other, and otherwise the fixed text alone.
std::string AppError::message() const {
  const KindInfo& kind_info = info(kind_);
  std::string out(kind_info.message);
  if (!sentence_.empty()) {
    out = sentence_;
  } else if (kind_ == ErrorKind::Http) {
    out = http_sentence(status_);
  } else if (text_in_sentence(kind_)) {
    out += text_;
  }
  // A local error's sentence names its file already.
  if (path_.empty() || error_number_ != 0) return out;
  // Payload kinds get the path in parentheses. Other kinds lose their final period before " :
  // path", so NotFound with "/a/b" gives "Introuvable : /a/b".
  if (text_in_sentence(kind_)) return out + " (" + path_ + ")";
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out + " : " + path_;
}

// For Http, a context replaces "HTTP 404" entirely. For other kinds, the payload goes here only
// when the sentence does not already carry it, or when the error is local. Any context is joined
// after " — ".
std::string AppError::detail() const {
  std::string out;
  if (kind_ == ErrorKind::Http) {
    // A context names the request and its answer, status included.
    if (!context_.empty()) return context_;
    out = "HTTP " + std::to_string(status_);
  } else if (has_text(kind_) && (!text_in_sentence(kind_) || error_number_ != 0)) {
    out = text_;
  }
  if (!context_.empty()) out += out.empty() ? context_ : " — " + context_;
  return out;
}

nlohmann::ordered_json AppError::to_json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["code"] = std::string(code());
  object["message"] = message();
  const std::string more = detail();
  // An empty detail becomes JSON null, not an empty string.
  object["detail"] = more.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(more);
  return object;
}

// Gives, for example, "NotFound", "Http(404)" or Other("…") with the payload as a JSON string.
// Ill-formed UTF-8 is replaced rather than throwing from dump.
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
