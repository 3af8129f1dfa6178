// AppError: the one error type of the program, and Result<T>, which holds a value or an AppError.
// An AppError is a kind from a closed set of twenty plus, for seven kinds, one payload (an HTTP
// status or a text); the local-disk kinds (disk full, permission denied, I/O error, name too long,
// local file not found) keep instead the file's path, the errno and what was being done to it.
// Its message is one French sentence saying what happened and what to do; the
// technical part (a library's own text, an HTTP status, what the server said) is kept apart as its
// detail, shown to the user only on request. It is a plain value: copy or move it freely between
// threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace ombrix {

// The tag values are stable (0 to 19, in this order): the codes derived from them are what the
// page tests.
enum class ErrorKind : std::uint16_t {
  Unauthorized,
  ReadOnly,
  NotFound,
  AlreadyExists,
  MissingParent,
  Locked,
  QuotaExceeded,
  Http,
  Network,
  Protocol,
  NotConnected,
  Keychain,
  State,
  WrongOwner,
  Other,
  // Local-disk kinds, made by AppError::local from an errno.
  DiskFull,          // ENOSPC, EDQUOT
  PermissionDenied,  // EACCES, EPERM, EROFS
  IoError,           // EIO
  NameTooLong,       // ENAMETOOLONG
  LocalNotFound,     // ENOENT, ENOTDIR
};

inline constexpr int kErrorKindCount = 20;

// What was being done to a local file when the system refused: it gives the verb of the sentence
// ("impossible d'écrire « Film.mkv »") and the operation named in the detail.
enum class LocalOp : std::uint8_t {
  Open,
  Create,
  Read,
  Write,
  Flush,
  Rename,
  Remove,
  Stat,
  List,
  MakeFolder,
  Trash,
};

class AppError {
 public:
  // Kinds without payload.
  static AppError unauthorized() { return AppError(ErrorKind::Unauthorized); }
  static AppError read_only() { return AppError(ErrorKind::ReadOnly); }
  static AppError not_found() { return AppError(ErrorKind::NotFound); }
  static AppError already_exists() { return AppError(ErrorKind::AlreadyExists); }
  static AppError missing_parent() { return AppError(ErrorKind::MissingParent); }
  static AppError locked() { return AppError(ErrorKind::Locked); }
  static AppError quota_exceeded() { return AppError(ErrorKind::QuotaExceeded); }
  static AppError not_connected() { return AppError(ErrorKind::NotConnected); }
  // Kinds with payload.
  static AppError http(std::uint16_t status) { return AppError(ErrorKind::Http, status); }
  static AppError network(std::string text) {
    return AppError(ErrorKind::Network, std::move(text));
  }
  static AppError protocol(std::string text) {
    return AppError(ErrorKind::Protocol, std::move(text));
  }
  static AppError keychain(std::string text) {
    return AppError(ErrorKind::Keychain, std::move(text));
  }
  static AppError state(std::string text) { return AppError(ErrorKind::State, std::move(text)); }
  static AppError wrong_owner(std::string text) {
    return AppError(ErrorKind::WrongOwner, std::move(text));
  }
  static AppError other(std::string text) { return AppError(ErrorKind::Other, std::move(text)); }

  // The error of a failed system call on a local file: `error` (an errno value) picks the kind
  // (DiskFull, PermissionDenied, IoError, NameTooLong, LocalNotFound; Other for any other value),
  // the sentence names the file by `shown` (by default the last component of `path`) and says
  // what to do; the detail carries the errno's name and system text, the operation and `path`.
  static AppError local(int error, LocalOp op, const std::string& path,
                        const std::string& shown = {});

  // Builds any kind; the payload not used by the kind is ignored.
  static AppError of(ErrorKind kind, std::string text = {}, std::uint16_t status = 0);

  ErrorKind kind() const { return kind_; }
  // The HTTP status of an Http error, 0 for every other kind.
  std::uint16_t status() const { return status_; }
  // The payload text of Network, Protocol, Keychain, State, WrongOwner and Other; for the local
  // kinds, their technical text (errno name, system text, operation, path); empty otherwise.
  const std::string& text() const { return text_; }
  // The errno value of an error made by local(); 0 otherwise.
  int error_number() const { return error_number_; }
  // The local file's path of an error made by local(); empty otherwise.
  const std::string& local_path() const { return local_path_; }
  // What was being done, for an error made by local() (Open otherwise).
  LocalOp local_op() const { return local_op_; }

  // The same error naming the file or drive path it concerns (the local kinds, whose sentence
  // names their file already, do not show it). The display form then ends with
  // the path: "Introuvable : /Famille/x.txt" for the kinds without payload and Http (the final
  // "." of the fixed text gives way to " : " and the path), "{message} ({path})" for the others.
  AppError with_path(std::string path) const& {
    AppError named = *this;
    named.path_ = std::move(path);
    return named;
  }
  AppError with_path(std::string path) && {
    path_ = std::move(path);
    return std::move(*this);
  }
  // The path given by with_path; empty when none.
  const std::string& path() const { return path_; }

  // The same error with more technical context for its detail (the request and the server's
  // answer, for instance). Never shown in the message.
  AppError with_detail(std::string context) const& {
    AppError more = *this;
    more.context_ = std::move(context);
    return more;
  }
  AppError with_detail(std::string context) && {
    context_ = std::move(context);
    return std::move(*this);
  }
  // The same error told by another sentence, for a kind whose fixed sentence names the wrong
  // party (a network failure reaching some other server than the coffre). The kind, payload and
  // detail stay.
  AppError with_message(std::string sentence) && {
    sentence_ = std::move(sentence);
    return std::move(*this);
  }
  // The technical detail: the library's text of Network, Keychain and State, "HTTP {status}" for
  // Http, then the context given by with_detail, joined by " — ". Empty when there is none.
  std::string detail() const;

  // Stable machine code ("not_found", "wrong_owner", ...).
  std::string_view code() const;
  // Display form: the French message that the page and the notifications show.
  std::string message() const;
  // Serialised form sent to the page: {"code", "message", "detail"} in that order, the detail null
  // when empty.
  nlohmann::ordered_json to_json() const;
  // Diagnostic form: the kind name, then the payload in parentheses (number or quoted text).
  std::string diagnostic() const;

  // Kind and payload (for a local error, its errno and file); the path is context and does not
  // take part.
  bool operator==(const AppError& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && text_ == other.text_ &&
           error_number_ == other.error_number_ && local_path_ == other.local_path_;
  }

 private:
  explicit AppError(ErrorKind kind) : kind_(kind) {}
  AppError(ErrorKind kind, std::uint16_t status) : kind_(kind), status_(status) {}
  AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::uint16_t status_ = 0;
  std::string text_;
  std::string path_;
  std::string context_;
  std::string sentence_;              // replaces the kind's sentence when not empty
  int error_number_ = 0;              // local(): the errno
  std::string local_path_;            // local(): the file's path
  LocalOp local_op_ = LocalOp::Open;  // local(): what was being done
};

// An errno for a detail: its name and the system's text, "EACCES (Permission denied)".
std::string errno_detail(int error);

// Whether the kind is one of the local-disk kinds that only AppError::local makes.
bool is_local_kind(ErrorKind kind);

std::string_view kind_name(ErrorKind kind);
std::string_view kind_code(ErrorKind kind);

// Result<T>: a value or an AppError. [[nodiscard]] so that a failure is never dropped silently.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, AppError> {
 public:
  using tl::expected<T, AppError>::expected;
  Result(AppError error)
      : tl::expected<T, AppError>(tl::unexpect, std::move(error)) {
  }  // NOLINT(google-explicit-constructor): returning an error reads best as `return
     // AppError::...`.
  Result(tl::expected<T, AppError> other)
      : tl::expected<T, AppError>(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

// A success that carries nothing.
using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace ombrix

// Propagates an error out of the enclosing function, which must return a Result.
#define OMBRIX_TRY(expr)                                        \
  do {                                                          \
    auto&& ombrix_try_result_ = (expr);                         \
    if (!ombrix_try_result_) return ombrix_try_result_.error(); \
  } while (false)
