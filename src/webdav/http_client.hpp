// The HTTP client under the drive and web API clients: one libcurl configuration (user agent
// "OmbrixDesktop/0.2.0", 10 s connect time-out, an exchange that receives and sends nothing for
// the stall time fails, TCP keep-alive on, redirects not followed, certificate and host-name
// checks on), and DNS answers, TLS sessions and kept-alive connections (each held by an easy
// handle that goes back to a shared idle list between exchanges) behind every copy of an
// HttpClient. Copies are cheap; any number of threads may send
// through copies of the same client at once. A copy made by with_stop() also gives up as soon as
// its stop token is requested. A copy made by with_limits() draws the bodies of requests marked as
// file transfers on shared bandwidth budgets.
//
// HTTP/2: libcurl asks for HTTP/2 over TLS (ALPN). Once an origin has answered over HTTP/2, its
// later requests without a streamed body (listings, moves, downloads) go to the multiplexer: one
// thread owned by the shared connections runs a libcurl multi handle on which they travel as
// streams of one connection (at most kMaxStreams at once; more wait for a free stream). The
// calling thread still blocks in perform() and still runs the handler: the multiplexer's thread
// only queues the head and the pieces of the body, and pauses a stream whose queue holds
// kStreamQueueBytes until its caller has taken half of it. So a handler or the download budget
// that waits (bandwidth.hpp) slows its own stream only, never the others nor the loop; stop
// requests and the stall time are watched by the caller while it waits. Requests with a streamed
// body (uploads) keep the path below: the body source would otherwise run on the loop's thread,
// where the upload budget's waits would hold every stream. Origins over HTTP/1.1 keep it too:
// one libcurl handle per exchange on the calling thread, connections kept alive in the cache.
//
// Environment: OMBRIX_CA_FILE, when set and not empty, names a PEM file of certificate
// authorities that replaces the system's for HTTPS (a private deployment with its own authority).
// It is read when a client is built; an unreadable file makes building fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/app_error.hpp"

namespace ombrix::webdav {

struct TransferLimits;
class TokenBucket;

// A streamed request body is asked for blocks of this size (the last one shorter).
inline constexpr std::size_t kBodyBlock = 256 * 1024;

// The most requests multiplexed at once on the connection to an HTTP/2 origin.
inline constexpr long kMaxStreams = 32;
// How many bytes of a multiplexed answer wait for their caller before the stream is paused.
inline constexpr std::size_t kStreamQueueBytes = 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

// A request under construction: method, URL, headers and an optional body. A plain value; it is
// checked (method, header names and values, URL) only when it is sent.
class Request {
 public:
  // Fills `buffer` with at most `max` bytes of the body and says how many; an error stops the
  // request and becomes its result. `max` is kBodyBlock, or what remains of the body when less.
  using BodySource = std::function<Result<std::size_t>(char* buffer, std::size_t max)>;

  Request(std::string method, std::string url);

  Request& header(std::string name, std::string value);
  // The Authorization header. It is kept apart from the other headers so that nothing that shows
  // a request (logs, test output) can show the credentials.
  Request& authorization(std::string value);
  Request& body(std::string bytes);
  // A streamed body of exactly `length` bytes (sent with that Content-Length).
  Request& body_stream(std::uint64_t length, BodySource source);
  // Marks the request as a file transfer: under a client with limits, a streamed body (an upload)
  // draws on the upload budget; without one (a download), the answer's body draws on the download
  // budget. Other requests (listings, moves) are never slowed.
  Request& file_transfer();

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<Header>& headers() const { return headers_; }

 private:
  friend class HttpClient;

  std::string method_;
  std::string url_;
  std::vector<Header> headers_;
  std::string authorization_;
  std::optional<std::string> body_;
  std::uint64_t stream_length_ = 0;
  BodySource stream_;
  bool file_transfer_ = false;
};

// The protocol an answer came in.
enum class HttpVersion { Unknown, Http1_0, Http1_1, Http2, Http3 };

// The head of a final answer (informational 1xx answers are never reported).
struct Response {
  std::uint16_t status = 0;
  HttpVersion http_version = HttpVersion::Unknown;
  std::vector<Header> headers;  // in arrival order, values as sent (leading/trailing blanks cut)

  // The value of the first header of that name (compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // The body's length announced by Content-Length, when there is one and it is a number.
  std::optional<std::uint64_t> content_length() const;
};

// What the caller does while an answer arrives. on_response sees the head before any byte of the
// body; on_chunk sees the pieces of the body in arrival order (when absent, the body is read and
// dropped). An error from either stops the exchange at once (the connection is closed, the rest
// of the body is not read) and is the exchange's result.
struct ResponseHandler {
  std::function<Status(const Response&)> on_response;
  std::function<Status(std::string_view chunk)> on_chunk;
};

// Why an exchange did not complete. Transport and protocol stay apart: a response with an error
// status is not a failure here; the callers map statuses themselves.
struct HttpFailure {
  enum class Stage {
    InvalidRequest,  // the request could not be built (bad method, header or URL)
    NoResponse,      // nothing came back: refused, resolution, TLS, time-out, broken connection
    Body,            // the head came back, then the body broke off
    Handler,         // the caller's handler (or the body source) returned an error
  };
  Stage stage;
  std::string description;        // the client's description, for every stage but Handler
  std::optional<AppError> error;  // Handler: the handler's error
  // NoResponse or Body: nothing moved either way for the stall time (or the connection timed
  // out), as opposed to a refused or broken connection.
  bool timed_out = false;
};

namespace detail {
struct ClientShare;
class Multiplexer;
}  // namespace detail

// How long an exchange may go without a byte received or sent before it fails with the stage's
// failure ("aucune donnée reçue depuis {} s"): 60 s. Process-wide; tests shorten it.
inline constexpr std::chrono::milliseconds kDefaultStallTime{60'000};
void set_stall_time(std::chrono::milliseconds stall);
std::chrono::milliseconds stall_time();

// The handler error of an exchange given up because its stop token was requested.
AppError interrupted_error();

class HttpClient {
 public:
  // Builds the client: the connection cache and the settings above. Failure (libcurl cannot be
  // set up, OMBRIX_CA_FILE unreadable): Other "client HTTP : {}".
  static Result<HttpClient> create();

  // Sends the request and reads the answer through the handler, on the calling thread (also when
  // the request travels as a multiplexed stream). Blocks until the exchange ends; no lock is held
  // meanwhile.
  // A request whose stop token is requested before or during the exchange fails at the Handler
  // stage with interrupted_error(), within about a second.
  tl::expected<Response, HttpFailure> perform(const Request& request,
                                              const ResponseHandler& handler) const;

  // How many libcurl handles the copies of this client have made so far: one per exchange that
  // ran while every earlier handle was busy, not one per request.
  std::size_t handles_made() const;

  // True once the origin of `url` has answered this client over HTTP/2: its requests without a
  // streamed body are multiplexed from then on.
  bool multiplexes(std::string_view url) const;

  // A copy sharing the connections whose exchanges give up once `stop` is requested.
  HttpClient with_stop(std::stop_token stop) const;
  // The stop token given by with_stop (none: never requested).
  const std::stop_token& stop_token() const { return stop_; }

  // A copy sharing the connections whose file transfers draw on `limits` (none: no limit). A
  // transfer waiting for its budget still gives up on a stop request at once.
  HttpClient with_limits(std::shared_ptr<TransferLimits> limits) const;

 private:
  // The exchange of a request with no streamed body to an HTTP/2 origin, once `easy` holds the
  // request: a stream on the multiplexer's connection.
  tl::expected<Response, HttpFailure> perform_multiplexed(detail::Multiplexer& multiplexer,
                                                          void* easy,
                                                          const ResponseHandler& handler,
                                                          TokenBucket* download_budget) const;

  explicit HttpClient(std::shared_ptr<const detail::ClientShare> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<const detail::ClientShare> shared_;
  std::stop_token stop_;
  std::shared_ptr<TransferLimits> limits_;
};

// Checks a service's base URL before a client is built for it: the scheme must be https, or http
// when the host is a loopback address (127.0.0.0/8, ::1, localhost), so that credentials never
// cross a network in clear. Failure: Other "client HTTP : {}" with the reason in French.
Status check_base_url(std::string_view url);

// The origin of a URL as "scheme://host:port", scheme and host in lower case and the scheme's
// default port filled in; nothing when the URL does not parse. Two URLs with one origin reach the
// same server.
std::optional<std::string> url_origin(std::string_view url);

// "Basic " and the Base64 (with padding) of "user:password".
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace ombrix::webdav
