/*
 * Builds drive URLs and authenticated requests from one shared configuration, sends them through
 * the HTTP client, and turns listings into entries. Every request goes through send_noting_break.
 * It wraps the caller's handler to log the head and turn an error status into an AppError that
 * names the drive path. On a paced copy it also sends a request again after a 429 or 503. propfind
 * gathers the whole body before parsing it, while propfind_tree feeds each chunk to a
 * MultistatusStream and sorts any failure into Declined or Failed. stat is a depth-0 propfind
 * reduced to its first entry.
 */
#include "webdav/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "webdav/charset.hpp"
#include "webdav/drive_path.hpp"
#include "webdav/propfind.hpp"
#include "webdav/status.hpp"

namespace ombrix::webdav {
namespace {

// How much of a listing's text the debug log shows.
constexpr std::size_t kListingLogBytes = 1400;

}  // namespace

std::string trim_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Result<WebDavClient> WebDavClient::create(std::string_view base_url, std::string username,
                                          std::string password) {
  // The base is trimmed before it is checked and stored, so url() and about_target can rely on it
  // never ending in "/".
  std::string base = trim_base_url(base_url);
  OMBRIX_TRY(check_base_url(base));
  Result<HttpClient> http = HttpClient::create();
  if (!http) return http.error();
  auto config = std::make_shared<Config>();
  config->base_url = std::move(base);
  // The header value is built once here; every request copies it instead of encoding the
  // credentials again.
  config->authorization = basic_authorization(username, password);
  config->username = std::move(username);
  // The Config is held through a shared pointer, so the copies made by with_stop, with_limits and
  // with_pace all point to this one Config.
  return WebDavClient(std::move(config), *std::move(http));
}

log::Level request_log_level(int status) {
  return status >= 200 && status < 300 ? log::Level::Debug : log::Level::Info;
}

std::string WebDavClient::url(std::string_view path) const {
  const std::string encoded = encode_drive_path(path);
  // An encoded "/a b" gives base + "/a%20b", and "a b" gets the "/" added, so both spellings reach
  // the same URL.
  if (!encoded.empty() && encoded.front() == '/') return config_->base_url + encoded;
  return config_->base_url + "/" + encoded;
}

std::string WebDavClient::folder_url(std::string_view path) const {
  std::string folder = url(path);
  // A path already ending in "/" keeps a single one: "/Docs/" and "/Docs" give the same folder
  // URL.
  if (folder.back() != '/') folder += '/';
  return folder;
}

Request WebDavClient::request(std::string_view method, std::string_view path) const {
  Request request{std::string(method), url(path)};
  request.authorization(config_->authorization);
  return request;
}

// A status error that concerns the request's target names its drive path (decoded from the URL).
AppError WebDavClient::about_target(AppError error, std::string_view url) const {
  // Only kinds that come from the target's own answer get a path; any other kind leaves unchanged.
  switch (error.kind()) {
    case ErrorKind::ReadOnly:
    case ErrorKind::NotFound:
    case ErrorKind::AlreadyExists:
    case ErrorKind::MissingParent:
    case ErrorKind::Locked:
    case ErrorKind::QuotaExceeded:
    case ErrorKind::Http:
      break;
    default:
      return error;
  }
  // A URL outside the base URL has no drive path to name, so the error keeps none.
  if (!url.starts_with(config_->base_url)) return error;
  std::string path = percent_decode(url.substr(config_->base_url.size()));
  // Folder URLs end with "/"; drive paths never do.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  return std::move(error).with_path(std::move(path));
}

Request WebDavClient::folder_request(std::string_view method, std::string_view path) const {
  Request request{std::string(method), folder_url(path)};
  request.authorization(config_->authorization);
  return request;
}

Result<Response> WebDavClient::send(Request request, const ResponseHandler& handler) const {
  // The flag is dropped: only propfind_tree sorts failures by whether the exchange had started.
  bool broke_off = false;
  return send_noting_break(std::move(request), handler, broke_off);
}

Result<Response> WebDavClient::send_noting_break(Request request, const ResponseHandler& handler,
                                                 bool& broke_off,
                                                 const std::function<Status()>& rewind) const {
  const std::stop_token& stop = http_.stop_token();
  // Each turn is one attempt; the loop ends only through a return.
  for (int attempt = 1;; ++attempt) {
    // From the second attempt on, a streamed body starts again from its first byte; a failed
    // rewind ends with that error.
    if (attempt > 1 && rewind) OMBRIX_TRY(rewind());
    // The head of a 429 or 503 answer: the drive asks to be left alone for a while.
    std::optional<Response> refusal;
    std::optional<std::chrono::steady_clock::time_point> head_at;
    ResponseHandler checked;
    checked.on_response = [this, &request, &handler, &refusal,
                           &head_at](const Response& response) -> Status {
      head_at = std::chrono::steady_clock::now();
      log::write(
          request_log_level(response.status), log::kWebdav,
          fmt::format("{} {} → {}", request.method(), request.url(), status_text(response.status)));
      // The refusal is kept before status_kind turns the status into an error, so that the retry
      // below can still read Retry-After from the head.
      if (response.status == 429 || response.status == 503) refusal = response;
      // Returning an error here stops the exchange at the head: the body of an error answer is
      // never read and the caller's handler never sees it.
      if (std::optional<AppError> error = status_kind(response.status))
        return about_target(*std::move(error), request.url())
            .with_detail(fmt::format("{} {} → {}", request.method(), request.url(),
                                     status_text(response.status)));
      if (handler.on_response) return handler.on_response(response);
      return ok();
    };
    checked.on_chunk = handler.on_chunk;
    // The pace may hold the request back; a stop while it waits ends with the interruption error.
    if (pace_ && !pace_->enter(stop)) return interrupted_error();
    const auto sent_at = std::chrono::steady_clock::now();
    auto outcome = http_.perform(request, checked);
    if (pace_) {
      // A streamed body's time to the head is the upload's, not the drive's answer time.
      std::optional<std::chrono::microseconds> took;
      // Only an answer that was not a refusal, to a request with no streamed body, reports its
      // time; leave is still called after every enter.
      if (head_at && !refusal && !rewind)
        took = std::chrono::duration_cast<std::chrono::microseconds>(*head_at - sent_at);
      pace_->leave(took, refusal.has_value());
    }
    // Only a pass's requests (sent through a pace) are sent again: a command answers at once.
    if (pace_ && refusal && !outcome) {
      const std::optional<std::string> retry_after = refusal->header("Retry-After");
      // Attempts 1 to kRefusedAttempts - 1 wait and try again; the refusal on the last attempt
      // becomes an Http error.
      if (attempt < kRefusedAttempts) {
        const std::chrono::milliseconds wait =
            refusal_wait(retry_after, attempt, std::chrono::system_clock::now());
        log::info(log::kWebdav, "{} {} → {} : nouvel essai dans {} ms", request.method(),
                  request.url(), status_text(refusal->status), wait.count());
        if (!wait_unless_stopped(wait, stop)) return interrupted_error();
        continue;
      }
      return about_target(AppError::http(refusal->status), request.url())
          .with_message(fmt::format(
              "Le coffre refuse pour l'instant la demande ({}), même après {} essais : nouvel "
              "essai à la prochaine passe.",
              refusal->status, attempt))
          .with_detail(fmt::format("{} {} → {}", request.method(), request.url(),
                                   status_text(refusal->status)));
    }
    if (outcome) return *std::move(outcome);
    HttpFailure& failure = outcome.error();
    // A stall, a timeout or a body cut after the head means the connection did start;
    // propfind_tree reads such a Network failure as Declined.
    broke_off = failure.timed_out || failure.stage == HttpFailure::Stage::Body;
    switch (failure.stage) {
      case HttpFailure::Stage::InvalidRequest:
        return AppError::other(fmt::format("requête invalide : {}", failure.description));
      case HttpFailure::Stage::NoResponse:
      case HttpFailure::Stage::Body:
        return AppError::network(std::move(failure.description))
            .with_detail(fmt::format("{} {}", request.method(), request.url()));
      case HttpFailure::Stage::Handler:
        // The handler's error: a status error from the wrapper above, the caller's own error, or a
        // stop.
        return *std::move(failure.error);
    }
    return AppError::other("requête invalide : échec inconnu");
  }
}

Result<std::vector<RemoteEntry>> WebDavClient::propfind(std::string_view path,
                                                        unsigned depth) const {
  // Depth 1 and more list a folder: name it as a collection.
  Request propfind = depth == 0 ? request("PROPFIND", path) : folder_request("PROPFIND", path);
  propfind.header("Depth", std::to_string(depth))
      .header("Content-Type", "application/xml; charset=utf-8")
      .body(std::string(PROPFIND_BODY));

  // These locals are filled by the handler's callbacks while send runs and are read after it
  // returns.
  std::string content_type;
  std::string body;
  std::optional<std::int64_t> answered_at;
  ResponseHandler handler;
  handler.on_response = [&content_type, &answered_at](const Response& response) -> Status {
    // A 200 is not a multistatus: a server or proxy that ignored the method answered with some
    // page, and reading it as a listing would make every item look deleted.
    if (response.status != 207) {
      return AppError::protocol(
          fmt::format("PROPFIND a répondu {} au lieu de 207", status_text(response.status)));
    }
    // The content type is kept for decode_text, which reads the body in the character set it
    // names.
    content_type = response.header("Content-Type").value_or("");
    // The drive's own clock, which set the times it lists; ours when it gives none.
    if (const std::optional<std::string> date = response.header("Date")) {
      // A Date that parse_http_date cannot read leaves answered_at empty, and the local clock is
      // used below.
      answered_at = parse_http_date(*date);
    }
    if (!answered_at) {
      answered_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    }
    return ok();
  };
  handler.on_chunk = [&body](std::string_view chunk) -> Status {
    body.append(chunk);
    return ok();
  };
  // Any failure ends here, including the Protocol error for a non-207 answer.
  OMBRIX_TRY(send(std::move(propfind), handler));

  const std::string text = decode_text(body, content_type);
  // The raw bytes are released before parsing, so only the decoded text is held while the entries
  // are built.
  body = std::string();
  log::debug(log::kWebdav, "PROPFIND {} ← {}", path, cut_at_char_boundary(text, kListingLogBytes));
  Result<std::vector<RemoteEntry>> entries = parse_multistatus(text);
  if (entries) {
    // Every entry of one answer gets the same listed_at.
    for (RemoteEntry& entry : *entries) entry.listed_at = answered_at;
  }
  if (!entries || depth == 0) return entries;
  // A listing that does not name the folder itself is not a listing of that folder.
  const std::string requested = normalize_href_path(path);
  if (std::none_of(entries->begin(), entries->end(),
                   [&](const RemoteEntry& entry) { return entry.path == requested; })) {
    return AppError::protocol(
        fmt::format("liste non fiable : la réponse ne contient pas {} lui-même", requested));
  }
  // Only the children remain for the caller.
  remove_requested_entry(*entries, path);
  return entries;
}

TreeListing WebDavClient::propfind_tree(
    std::string_view path, const std::function<Status(RemoteEntry&&)>& on_entry) const {
  using Outcome = TreeListing::Outcome;
  Request propfind = folder_request("PROPFIND", path);
  propfind.header("Depth", "infinity")
      .header("Content-Type", "application/xml; charset=utf-8")
      .body(std::string(PROPFIND_BODY));

  const std::string requested = normalize_href_path(path);
  // Set by the stream's callback during the transfer and checked only after finish().
  bool requested_seen = false;
  std::optional<std::int64_t> answered_at;
  std::string logged;  // the answer's first bytes, for the debug log
  // The callback runs while a chunk is fed, during the transfer; the folder's own entry is noted
  // and not handed to on_entry.
  MultistatusStream stream([&](RemoteEntry&& entry) -> Status {
    if (entry.path == requested) {
      requested_seen = true;
      return ok();
    }
    // on_response has already set answered_at, since the head arrives before any chunk.
    entry.listed_at = answered_at;
    return on_entry(std::move(entry));
  });
  ResponseHandler handler;
  handler.on_response = [&answered_at](const Response& response) -> Status {
    if (response.status != 207) {
      return AppError::protocol(
          fmt::format("PROPFIND a répondu {} au lieu de 207", status_text(response.status)));
    }
    // The stream reads UTF-8 only; a listing in another set is read folder by folder.
    const std::optional<std::string> charset =
        charset_parameter(response.header("Content-Type").value_or(""));
    // An answer without a charset parameter passes, as UTF-8.
    if (charset && !is_utf8_name(*charset)) {
      return AppError::protocol(fmt::format("liste complète en {} : non lue d'un bloc", *charset));
    }
    if (const std::optional<std::string> date = response.header("Date")) {
      answered_at = parse_http_date(*date);
    }
    if (!answered_at) {
      answered_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    }
    return ok();
  };
  handler.on_chunk = [&stream, &logged](std::string_view chunk) -> Status {
    // Only the first kListingLogBytes bytes are kept. A chunk may end inside a character, so
    // to_valid_utf8 is applied before logging.
    if (logged.size() < kListingLogBytes)
      logged.append(chunk.substr(0, kListingLogBytes - logged.size()));
    return stream.feed(chunk);
  };

  bool broke_off = false;
  Result<Response> sent = send_noting_break(std::move(propfind), handler, broke_off);
  // finish() runs only after a successful send; it can still report a document that ended early or
  // is not well formed.
  Status parsed = sent ? stream.finish() : Status(sent.error());
  if (sent) {
    log::debug(log::kWebdav, "PROPFIND {} (Depth: infinity) ← {}", path,
               cut_at_char_boundary(to_valid_utf8(logged), kListingLogBytes));
  }
  // The folder's own entry is checked only once the whole answer has been read.
  if (parsed && !requested_seen) {
    parsed = AppError::protocol(
        fmt::format("liste non fiable : la réponse ne contient pas {} lui-même", requested));
  }
  if (parsed) return TreeListing{Outcome::Listed, std::nullopt};

  AppError error = std::move(parsed).error();
  bool declined = false;
  // For example, 403 or a non-207 success gives Declined; 404 (NotFound) or a refused login gives
  // Failed; a Network error is Declined only when broke_off says the exchange had started.
  switch (error.kind()) {
    case ErrorKind::Protocol:
    case ErrorKind::ReadOnly:  // 403
      declined = true;
      break;
    case ErrorKind::Http:
      declined = error.status() == 400 || error.status() == 501;
      break;
    case ErrorKind::Network:
      declined = broke_off;
      break;
    default:
      break;
  }
  return TreeListing{declined ? Outcome::Declined : Outcome::Failed, std::move(error)};
}

Result<std::optional<RemoteEntry>> WebDavClient::stat(std::string_view path) const {
  Result<std::vector<RemoteEntry>> entries = propfind(path, 0);
  if (!entries) return entries.error();
  // An answer with no usable entry is not an error: the result is an empty optional.
  if (entries->empty()) return std::optional<RemoteEntry>();
  return std::optional<RemoteEntry>(std::move(entries->front()));
}

}  // namespace ombrix::webdav
