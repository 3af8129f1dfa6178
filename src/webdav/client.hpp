// WebDavClient: the connection to the drive of one space (base URL, user name, device token) and
// every drive operation: listing (PROPFIND), GET, PUT, MKCOL, MOVE, DELETE and OPTIONS.
// Cheap to copy: copies share one HttpClient and its connection cache. Const and safe to use from
// several threads at once; each call owns its request, response and records. Nothing is cached,
// and nothing is retried except by a copy with a pace (a sync pass's, with_pace): there a request
// the drive refused for now (429, 503) is sent again after the wait it asked for. Every request
// is logged "{METHOD URL} → {status}" without its credentials (at debug level for a successful
// read, which an idle instance repeats for every folder each minute).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/log.hpp"
#include "webdav/http_client.hpp"
#include "webdav/remote_entry.hpp"
#include "webdav/request_pace.hpp"

namespace ombrix::webdav {

// Sees each chunk of a PUT body as it is read from the file (at most 4,096 bytes), before it is
// sent. Called on the sending thread; it must not block.
using ChunkObserver = std::function<void(std::string_view chunk)>;

// What PUT read from the local file's descriptor when it opened it, before sending a byte: the
// length it announces and the modification time then. A caller that records what it sent uses
// these, not a later look at the file, so that an edit saved during the upload is not taken as
// already sent.
struct OpenedFile {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;     // whole seconds since the Unix epoch, rounded down
  bool regular = false;       // a regular file (not a pipe or device that could be opened)
  std::int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
};

// The level of a request's log line (drive and web API alike): debug for a success (2xx), so that
// the information level says what each pass did without one line per request; information for
// any other answer, which is what a person reading the log after a failure needs.
log::Level request_log_level(int status);
// What a write asks of the version of the target that the drive holds when the request arrives,
// so that it never replaces or removes a version the caller has not seen. A drive that finds the
// condition false answers 412, which the status table makes AlreadyExists; nothing is changed.
struct Precondition {
  enum class Kind {
    None,     // no condition
    Absent,   // nothing may be there: "If-None-Match: *"
    Version,  // the version with this entity tag must be there
  };
  Kind kind = Kind::None;
  std::string etag;

  static Precondition none() { return {}; }
  static Precondition absent() { return {Kind::Absent, {}}; }
  // Version when an entity tag is known, none otherwise.
  static Precondition version(const std::optional<std::string>& etag) {
    return etag ? Precondition{Kind::Version, *etag} : Precondition{};
  }
};

// Adds the headers of the condition to a request: "If-None-Match: *" for Absent; for Version,
// "If-Match" with a strong tag, or the WebDAV "If" header with a list tagged with the request's
// URL and holding a weak one ("If: <URL> ([W/\"...\"])"): If-Match compares strongly and a weak
// tag never matches there (Apache marks a file's tag weak for the second after each change),
// while the If header's entity tags are compared weakly.
void add_precondition(Request& request, const Precondition& precondition);

// What a listing of a whole tree in one answer (PROPFIND with "Depth: infinity") came to.
struct TreeListing {
  enum class Outcome {
    // A complete multistatus that names the folder itself: every other entry was handed over.
    Listed,
    // The server will not list the whole tree here, or its answer cannot serve as that listing:
    // 403 (servers that cap the depth answer it, with or without the propfind-finite-depth
    // precondition), 400, 501, a success other than 207, a character set other than UTF-8, an
    // answer cut short (the body broke off, or the document ends early), not well-formed, not a
    // multistatus, not trusted or without the folder's own entry, an entry the sink refused
    // with Protocol, or nothing received for the stall time.
    Declined,
    // An error that says nothing about the depth (credentials refused, missing folder, another
    // server error, no connection, a stop request, the sink's own error): `error`.
    Failed,
  };
  Outcome outcome = Outcome::Failed;
  // Why the listing was declined or failed.
  std::optional<AppError> error;
};

class WebDavClient {
 public:
  // Removes every trailing "/" from the base URL, checks it (https, or http to a loopback host
  // only) and builds the HTTP client. Failure: Other "client HTTP : {}".
  static Result<WebDavClient> create(std::string_view base_url, std::string username,
                                     std::string password);

  // A copy whose requests give up (Other "Synchronisation interrompue.") once `stop` is
  // requested; a sync pass sends through such a copy.
  WebDavClient with_stop(std::stop_token stop) const {
    return WebDavClient(config_, http_.with_stop(std::move(stop)), pace_);
  }
  // A copy whose file bodies (get and put) draw on the shared budgets of `limits`; listings and
  // every other request are not slowed.
  WebDavClient with_limits(std::shared_ptr<TransferLimits> limits) const {
    return WebDavClient(config_, http_.with_limits(std::move(limits)), pace_);
  }
  // A copy whose requests enter `pace` before they are sent and tell it how they went, and are
  // sent again when the drive refuses them for now (429, 503; see send_noting_break). None: as
  // many at once as the callers send, each sent once.
  WebDavClient with_pace(std::shared_ptr<RequestPace> pace) const {
    return WebDavClient(config_, http_, std::move(pace));
  }
  const std::shared_ptr<RequestPace>& pace() const { return pace_; }
  // True once the drive has answered this client's connections over HTTP/2: its requests then
  // share one connection, and more of them may be in flight than HTTP/1.1 connections allow.
  bool multiplexed() const { return http_.multiplexes(config_->base_url); }

  const std::string& base_url() const { return config_->base_url; }
  const std::string& username() const { return config_->username; }

  // The URL of a drive path: each "/"-separated piece percent-encoded with DRIVE_PATH_ENCODE_SET,
  // appended to the base URL ("/" put between them when the path does not start with one).
  std::string url(std::string_view path) const;

  // The URL of a drive path known to name a folder: url() with a "/" appended unless it already
  // ends with one. Collections are named this way (RFC 4918): some servers refuse MKCOL, DELETE
  // or MOVE of a folder without it, or answer with a redirect. Drive paths themselves never carry
  // the trailing "/".
  std::string folder_url(std::string_view path) const;

  // A request to the URL of the path, carrying the Basic credentials. The method is a standard one
  // (GET, PUT, DELETE, OPTIONS) or an extension method (PROPFIND, MOVE, MKCOL).
  Request request(std::string_view method, std::string_view path) const;
  // The same request to folder_url(path), for a target known to be a folder.
  Request folder_request(std::string_view method, std::string_view path) const;

  // Sends a drive request. Fails with Other "requête invalide : {}" when it cannot be built, with
  // Network when no response comes or the body breaks off, with the status table's error for a
  // status outside 100-299 (its body unread; the error names the request's drive path, except
  // Unauthorized), or with the handler's own error. On success the
  // handler has seen the head and every chunk of the body, and the head is returned (read headers
  // such as Allow from it).
  Result<Response> send(Request request, const ResponseHandler& handler = {}) const;

  // PROPFIND with the given depth (0: the resource itself; 1: with its direct children), asking
  // for the five properties of PROPFIND_BODY (getetag included). A depth other than 0 lists a
  // folder: the request goes to folder_url(path), and the entry of the requested path itself is
  // removed from the answer. Entries come in the order of the answer, their paths normalised (two
  // spellings of one item give the same path; duplicates are left to the caller). A success
  // status other than 207 fails with Protocol "PROPFIND a répondu {} au lieu de 207"; a body that
  // does not parse, or that parse_multistatus does not trust, fails with Protocol; so does a
  // listing (depth other than 0) without the requested folder's own entry. Every entry's
  // listed_at is the answer's Date (the local clock when it has none or it cannot be read).
  Result<std::vector<RemoteEntry>> propfind(std::string_view path, unsigned depth) const;

  // PROPFIND with "Depth: infinity" on folder_url(path), the body read as it arrives
  // (MultistatusStream): each entry below the folder goes to `on_entry` as soon as it is read,
  // with the answer's Date as its listed_at, as propfind() gives them; the folder's own entry is
  // not handed over. Nothing of the answer is kept here. Entries handed over before the outcome
  // turns out Declined or Failed are not a listing: the caller drops them.
  TreeListing propfind_tree(std::string_view path,
                            const std::function<Status(RemoteEntry&&)>& on_entry) const;

  // The first entry of a depth-0 PROPFIND, or none when the answer holds no usable entry. A
  // missing path fails with NotFound.
  Result<std::optional<RemoteEntry>> stat(std::string_view path) const;

  // GET: the handler sees the head (use Response::content_length for the announced size) and then
  // the body chunk by chunk as it arrives; nothing is held in memory. Errors of the handler are
  // returned as they are; a body that breaks off fails with Network. A file transfer: a copy with
  // limits receives the body at the download budget's pace.
  Result<Response> get(std::string_view path, const ResponseHandler& handler) const;

  // PUT of a local file: Content-Length is the file's length when it was opened, and the body is
  // read from the file in blocks of kBodyBlock bytes (the last one shorter) while it is sent,
  // each shown to the observer, so it sees the bytes sent so far. The file cannot be opened or
  // measured: AppError::local (read), before any request. An existing file at the path is
  // replaced by the server. When `opened` is given it is filled as soon as the file is opened and
  // measured, before the observer sees any chunk. The precondition goes with the request (a false
  // one: AlreadyExists, nothing written). When `answered_etag` is given it receives the ETag header
  // of the answer, if the server sent one. A file transfer: a copy with limits sends the body at
  // the upload budget's pace, in blocks of about a tenth of a second's worth.
  Status put(std::string_view path, const std::filesystem::path& local_file,
             const ChunkObserver& observer = {}, OpenedFile* opened = nullptr,
             const Precondition& precondition = {},
             std::optional<std::string>* answered_etag = nullptr) const;

  // MKCOL to folder_url(path): creates one folder. 405 (something is there): AlreadyExists; 409:
  // MissingParent.
  Status mkcol(std::string_view path) const;

  // MOVE of a file with "Destination" the URL of `to` (built as url() builds it) and "Overwrite"
  // "T" or "F". With "F" an existing target answers 412: AlreadyExists. The precondition is on the
  // source. For MOVE and DELETE, a 207 Multi-Status answer that names a failed member fails with
  // that member's status kind.
  Status move_to(std::string_view from, std::string_view to, bool overwrite,
                 const Precondition& precondition = {}) const;
  // MOVE of a folder (with its contents): both the request and "Destination" use folder_url().
  Status move_folder(std::string_view from, std::string_view to, bool overwrite) const;

  // DELETE of a file. A missing path: NotFound. A false precondition: AlreadyExists.
  Status remove(std::string_view path, const Precondition& precondition = {}) const;
  // DELETE of a folder with its contents, sent to folder_url(path). A missing path: NotFound. A
  // false precondition: AlreadyExists.
  Status remove_folder(std::string_view path, const Precondition& precondition = {}) const;

 private:
  struct Config {
    std::string base_url;
    std::string username;
    std::string authorization;  // "Basic ..." with the password; never logged
  };

  AppError about_target(AppError error, std::string_view url) const;
  // send(), telling also whether a Network failure came after a start: nothing moved for the
  // stall time, or the body broke off after the head had arrived (rather than no connection).
  // With a pace, a request the drive refuses with 429 or 503 is sent again after the wait the
  // drive asked for (refusal_wait), up to kRefusedAttempts times in all (then Http with the
  // status, told as a refusal for now); a stop request ends the wait. A
  // streamed body is read again from its start: `rewind` is called before every sending but the
  // first (none: the request has no streamed body).
  Result<Response> send_noting_break(Request request, const ResponseHandler& handler,
                                     bool& broke_off,
                                     const std::function<Status()>& rewind = {}) const;
  // Sends a MOVE or DELETE; a 207 answer fails with the kind of its first failing member.
  Status send_change(Request change) const;

  WebDavClient(std::shared_ptr<const Config> config, HttpClient http,
               std::shared_ptr<RequestPace> pace = {})
      : config_(std::move(config)), http_(std::move(http)), pace_(std::move(pace)) {}

  std::shared_ptr<const Config> config_;  // constant after construction
  HttpClient http_;
  std::shared_ptr<RequestPace> pace_;  // shared by the copies of one pass; may be none
};

// The base URL with every trailing "/" removed.
std::string trim_base_url(std::string_view url);

}  // namespace ombrix::webdav
