#include "webdav/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "build_config.hpp"
#include "webdav/bandwidth.hpp"

namespace ombrix::webdav {
namespace detail {

class Multiplexer;

// What the copies of one HttpClient share: DNS answers and TLS sessions (a CURLSH, with the locks
// libcurl asks for when several easy handles use it from different threads), the easy handles
// between exchanges, and the multiplexer. Not the connections: libcurl does not support sharing
// its connection cache between threads that send at once (the heap was corrupted under load
// when it was shared). Each easy handle keeps its own kept-alive connection instead, and goes
// back to the idle handles with it, so that the next exchange that takes it reuses it.
struct ClientShare {
  CURLSH* share = nullptr;
  std::string ca_file;  // empty: the system's authorities
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Easy handles between two exchanges. An exchange takes one (or makes one when none is idle)
  // and gives it back reset, so that a thread sending request after request reuses one handle,
  // its buffers and its connection instead of building new ones each time; as many exist as
  // exchanges ever ran at once (capped: kMaxIdleHandles stay idle, as many as a pass's widest
  // pace).
  mutable std::mutex idle_mutex;  // guards idle and handles_made
  mutable std::vector<CURL*> idle;
  mutable std::size_t handles_made = 0;
  static constexpr std::size_t kMaxIdleHandles = 16;

  // The origins that answered over HTTP/2, and the multiplexer their requests go to (started by
  // the first of them).
  mutable std::mutex multiplex_mutex;  // guards http2_origins and multiplexer
  mutable std::set<std::string> http2_origins;
  mutable std::unique_ptr<Multiplexer> multiplexer;

  ClientShare() = default;
  ClientShare(const ClientShare&) = delete;
  ClientShare& operator=(const ClientShare&) = delete;
  // Every exchange has ended by then (each holds a reference to this object), so every handle
  // that used the share is idle, or was cleaned up; the multiplexer has no stream left.
  ~ClientShare();

  Multiplexer& multiplexer_started() const;

  CURL* take_handle() const {
    {
      std::scoped_lock lock(idle_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    if (easy != nullptr) {
      std::scoped_lock lock(idle_mutex);
      ++handles_made;
    }
    return easy;
  }

  // Forgets the exchange's options (its headers, buffers and callbacks die with it); the
  // connection it used stays open in the handle (a reset keeps it).
  void give_back(CURL* easy) const {
    curl_easy_reset(easy);
    {
      std::scoped_lock lock(idle_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

}  // namespace detail

namespace {

constexpr long kConnectTimeoutMs = 10'000;
// Idle time before the first keep-alive probe, and between probes, in seconds.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 15;

std::atomic<std::int64_t> stall_time_ms{kDefaultStallTime.count()};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value may hold horizontal tab, visible ASCII, space and bytes from 0x80; no other
// control byte.
bool is_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte <= 0x08) || (byte >= 0x0A && byte <= 0x1F) || byte == 0x7F;
  });
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
  const auto* shared = static_cast<const detail::ClientShare*>(user);
  shared->locks[static_cast<std::size_t>(data) % shared->locks.size()].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) noexcept {
  const auto* shared = static_cast<const detail::ClientShare*>(user);
  shared->locks[static_cast<std::size_t>(data) % shared->locks.size()].unlock();
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  std::optional<std::string> part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  }
};

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr address{};
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
    // ::ffff:127.x.y.z is an IPv4 loopback address too.
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
  }
  if (equals_ignoring_case(host, "localhost")) return true;
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// The state of one exchange, reached from libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const ResponseHandler* handler = nullptr;
  Response response;
  bool head_delivered = false;
  std::optional<AppError> handler_error;
  const Request::BodySource* source = nullptr;
  std::uint64_t remaining = 0;
  // The watchdog: the stop token, and when a byte last moved either way.
  const std::stop_token* stop = nullptr;
  // The budgets the bodies draw on; null: not limited (not a file transfer, or no limits).
  TokenBucket* download_budget = nullptr;
  TokenBucket* upload_budget = nullptr;
  std::chrono::milliseconds stall{0};
  curl_off_t moved = -1;  // bytes received plus bytes sent at the last progress call
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  bool stalled = false;
};

std::optional<std::uint16_t> status_of_line(std::string_view line) {
  // "HTTP/1.1 207 Multi-Status", "HTTP/2 200"
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return static_cast<std::uint16_t>(value);
}

HttpVersion version_of(CURL* easy) {
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return {};
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return HttpVersion::Http1_0;
    case CURL_HTTP_VERSION_1_1:
      return HttpVersion::Http1_1;
    case CURL_HTTP_VERSION_2_0:
      return HttpVersion::Http2;
    case CURL_HTTP_VERSION_3:
      return HttpVersion::Http3;
    default:
      return HttpVersion::Unknown;
  }
}

// Adds one line of a head to the answer being read. True when the line ends the head of a final
// answer (its protocol is then filled in); informational 1xx answers start over at the next
// status line.
bool read_head_line(CURL* easy, Response& response, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // The status line of a new answer (a final one, or an informational 1xx before it).
    response = Response{};
    response.status = status_of_line(line).value_or(0);
    return false;
  }
  if (line.empty()) {
    if (response.status < 200) return false;  // end of a 1xx answer
    response.http_version = version_of(easy);
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
    // An obsolete folded continuation line.
    response.headers.back().value += ' ';
    response.headers.back().value += trim_blanks(line);
    return false;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  response.headers.push_back({std::string(trim_blanks(line.substr(0, colon))),
                              std::string(trim_blanks(line.substr(colon + 1)))});
  return false;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // Trailers of a chunked body come after the head: they are not part of it.
  if (exchange.head_delivered) return length;
  try {
    if (!read_head_line(exchange.easy, exchange.response, std::string_view(data, length)))
      return length;
    exchange.head_delivered = true;
    if (exchange.handler->on_response) {
      Status accepted = exchange.handler->on_response(exchange.response);
      if (!accepted) {
        exchange.handler_error = std::move(accepted).error();
        return 0;
      }
    }
    return length;
  } catch (...) {
    exchange.handler_error = AppError::network("mémoire insuffisante pour lire la réponse");
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // The bytes are in: waiting here keeps libcurl from reading more, so the server slows down to
  // the budget's pace.
  if (exchange.download_budget != nullptr &&
      !exchange.download_budget->take(length, *exchange.stop)) {
    exchange.handler_error = interrupted_error();
    return 0;
  }
  if (!exchange.handler->on_chunk) return length;
  try {
    Status taken = exchange.handler->on_chunk(std::string_view(data, length));
    if (!taken) {
      exchange.handler_error = std::move(taken).error();
      return 0;
    }
    return length;
  } catch (...) {
    exchange.handler_error = AppError::network("mémoire insuffisante pour lire la réponse");
    return 0;
  }
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  std::size_t max =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, exchange.remaining));
  if (max == 0) return 0;
  if (exchange.upload_budget != nullptr) {
    // A slice at a time, each sent once the budget covers it.
    max = exchange.upload_budget->slice(max);
    if (!exchange.upload_budget->take(max, *exchange.stop)) {
      exchange.handler_error = interrupted_error();
      return CURL_READFUNC_ABORT;
    }
  }
  try {
    Result<std::size_t> read = (*exchange.source)(buffer, max);
    if (!read) {
      exchange.handler_error = std::move(read).error();
      return CURL_READFUNC_ABORT;
    }
    if (*read == 0 || *read > max) {
      exchange.handler_error =
          AppError::other("corps de requête plus court que la longueur annoncée");
      return CURL_READFUNC_ABORT;
    }
    exchange.remaining -= *read;
    return *read;
  } catch (...) {
    exchange.handler_error = AppError::other("mémoire insuffisante pour envoyer la requête");
    return CURL_READFUNC_ABORT;
  }
}

// Called by libcurl often while bytes move and about once a second while none do: gives up on a
// stop request, or when nothing moved for the stall time.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.stop->stop_requested()) {
    if (!exchange.handler_error) exchange.handler_error = interrupted_error();
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (received + sent != exchange.moved) {
    exchange.moved = received + sent;
    exchange.last_moved = now;
    return 0;
  }
  if (now - exchange.last_moved >= exchange.stall) {
    exchange.stalled = true;
    return 1;
  }
  return 0;
}

struct HandleReturn {
  const detail::ClientShare* shared;
  void operator()(CURL* easy) const { shared->give_back(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

HttpFailure failure(HttpFailure::Stage stage, std::string description) {
  return HttpFailure{stage, std::move(description), std::nullopt, false};
}

}  // namespace

// ---- Multiplexer -------------------------------------------------------------------------------

namespace detail {

// One multiplexed exchange. The caller's thread owns it and waits in perform() until `done`;
// the loop's thread fills it through libcurl's callbacks, and never touches it after `done`.
struct Stream {
  CURL* easy = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  // The loop's side only: the head being read.
  Response head;
  bool head_read = false;

  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  // What arrived and the caller has not taken yet: the head first (`head_event` set), then the
  // pieces of the body.
  std::optional<Response> head_event;
  std::deque<std::string> chunks;
  std::size_t queued = 0;  // bytes in chunks
  bool paused = false;     // the loop paused the transfer: the queue is full
  curl_off_t moved = -1;   // bytes received plus bytes sent, at the last progress call
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  bool done = false;
  CURLcode result = CURLE_OK;
};

// The thread that runs the multi handle of the HTTP/2 origins. Other threads hand it commands
// (add a stream, give one up, resume a paused one) and wake it; it alone calls libcurl on the
// multi handle and its easy handles.
class Multiplexer {
 public:
  Multiplexer() : multi_(curl_multi_init()) {
    if (multi_ != nullptr) {
      curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreams);
      // One connection per origin: requests beyond its streams wait for a free one.
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    }
    thread_ = std::thread([this] { run(); });
  }
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;
  ~Multiplexer() {
    post([this] { quit_ = true; });
    thread_.join();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  bool usable() const { return multi_ != nullptr; }

  void add(Stream* stream) {
    post([this, stream] { commands_.push_back({Command::Add, stream}); });
  }
  // Ends the stream soon (its `done` comes with CURLE_ABORTED_BY_CALLBACK), unless it has ended.
  void cancel(Stream* stream) {
    post([this, stream] { commands_.push_back({Command::Cancel, stream}); });
  }
  void resume(Stream* stream) {
    post([this, stream] { commands_.push_back({Command::Resume, stream}); });
  }

 private:
  struct Command {
    enum Kind { Add, Cancel, Resume } kind;
    Stream* stream;
  };

  template <typename Change>
  void post(Change change) {
    {
      std::scoped_lock lock(mutex_);
      change();
    }
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  static void finish(Stream* stream, CURLcode result) {
    std::scoped_lock lock(stream->mutex);
    stream->done = true;
    stream->result = result;
    stream->changed.notify_all();
  }

  void run() {
    if (multi_ == nullptr) return;  // unusable: nothing is ever added
    for (;;) {
      std::vector<Command> commands;
      bool quit = false;
      {
        std::scoped_lock lock(mutex_);
        commands.swap(commands_);
        quit = quit_;
      }
      // A command names a stream only while it is active here: a stream that has ended may be
      // gone, and its address may be a new stream's, whose Add comes later in the queue.
      for (const Command& command : commands) {
        Stream* stream = command.stream;
        switch (command.kind) {
          case Command::Add:
            if (curl_multi_add_handle(multi_, stream->easy) == CURLM_OK) {
              active_.insert(stream);
            } else {
              finish(stream, CURLE_FAILED_INIT);
            }
            break;
          case Command::Cancel:
            if (active_.erase(stream) != 0) {
              curl_multi_remove_handle(multi_, stream->easy);
              finish(stream, CURLE_ABORTED_BY_CALLBACK);
            }
            break;
          case Command::Resume:
            if (active_.contains(stream)) curl_easy_pause(stream->easy, CURLPAUSE_CONT);
            break;
        }
      }
      if (quit && active_.empty()) return;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        auto* stream = static_cast<Stream*>(owner);
        const CURLcode result = message->data.result;
        active_.erase(stream);
        curl_multi_remove_handle(multi_, stream->easy);
        finish(stream, result);
      }
      // At least once a second, so that progress calls come while nothing moves.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_;
  std::unordered_set<Stream*> active_;  // the loop's thread only
  std::mutex mutex_;                    // guards commands_ and quit_
  std::vector<Command> commands_;
  bool quit_ = false;
  std::thread thread_;
};

ClientShare::~ClientShare() {
  multiplexer.reset();
  for (CURL* easy : idle) curl_easy_cleanup(easy);
  if (share != nullptr) curl_share_cleanup(share);
}

Multiplexer& ClientShare::multiplexer_started() const {
  std::scoped_lock lock(multiplex_mutex);
  if (!multiplexer) multiplexer = std::make_unique<Multiplexer>();
  return *multiplexer;
}

}  // namespace detail

namespace {

using detail::Stream;

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& stream = *static_cast<Stream*>(user);
  const std::size_t length = size * count;
  if (stream.head_read) return length;
  try {
    if (!read_head_line(stream.easy, stream.head, std::string_view(data, length))) return length;
    stream.head_read = true;
    std::scoped_lock lock(stream.mutex);
    stream.head_event = std::move(stream.head);
    stream.changed.notify_all();
    return length;
  } catch (...) {
    return 0;
  }
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& stream = *static_cast<Stream*>(user);
  const std::size_t length = size * count;
  try {
    std::scoped_lock lock(stream.mutex);
    if (stream.queued >= kStreamQueueBytes) {
      // libcurl keeps these bytes and gives them again once resumed.
      stream.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    stream.chunks.emplace_back(data, length);
    stream.queued += length;
    stream.changed.notify_all();
    return length;
  } catch (...) {
    return 0;
  }
}

int on_stream_progress(void* user, curl_off_t, curl_off_t received, curl_off_t,
                       curl_off_t sent) noexcept {
  auto& stream = *static_cast<Stream*>(user);
  std::scoped_lock lock(stream.mutex);
  if (received + sent != stream.moved) {
    stream.moved = received + sent;
    stream.last_moved = std::chrono::steady_clock::now();
  }
  return 0;
}

}  // namespace

void set_stall_time(std::chrono::milliseconds stall) { stall_time_ms.store(stall.count()); }

std::chrono::milliseconds stall_time() { return std::chrono::milliseconds(stall_time_ms.load()); }

AppError interrupted_error() { return AppError::other("Synchronisation interrompue."); }

// ---- Request -----------------------------------------------------------------------------------

Request::Request(std::string method, std::string url)
    : method_(std::move(method)), url_(std::move(url)) {}

Request& Request::header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
  return *this;
}

Request& Request::authorization(std::string value) {
  authorization_ = std::move(value);
  return *this;
}

Request& Request::body(std::string bytes) {
  body_ = std::move(bytes);
  stream_ = nullptr;
  return *this;
}

Request& Request::body_stream(std::uint64_t length, BodySource source) {
  body_.reset();
  stream_length_ = length;
  stream_ = std::move(source);
  return *this;
}

Request& Request::file_transfer() {
  file_transfer_ = true;
  return *this;
}

// ---- Response ----------------------------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (equals_ignoring_case(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  const std::optional<std::string> value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

// ---- HttpClient --------------------------------------------------------------------------------

Result<HttpClient> HttpClient::create() {
  init_curl();
  auto shared = std::make_shared<detail::ClientShare>();
  if (const char* ca_file = std::getenv("OMBRIX_CA_FILE"); ca_file != nullptr && *ca_file) {
    std::ifstream probe(ca_file);
    if (!probe) {
      return AppError::other(fmt::format(
          "client HTTP : fichier d'autorités de certification OMBRIX_CA_FILE illisible : {}",
          ca_file));
    }
    shared->ca_file = ca_file;
  }
  shared->share = curl_share_init();
  if (shared->share == nullptr)
    return AppError::other("client HTTP : initialisation de libcurl impossible");
  CURLSHcode code = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
  if (code == CURLSHE_OK)
    code = curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  if (code == CURLSHE_OK)
    code = curl_share_setopt(shared->share, CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  for (const curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (code == CURLSHE_OK) code = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data);
  }
  if (code != CURLSHE_OK)
    return AppError::other(fmt::format("client HTTP : {}", curl_share_strerror(code)));
  return HttpClient(std::move(shared));
}

tl::expected<Response, HttpFailure> HttpClient::perform(const Request& request,
                                                        const ResponseHandler& handler) const {
  using Stage = HttpFailure::Stage;
  if (stop_.stop_requested())
    return tl::unexpected(HttpFailure{Stage::Handler, {}, interrupted_error(), false});
  if (!is_token(request.method_))
    return tl::unexpected(failure(Stage::InvalidRequest, "méthode invalide"));
  {
    CurlUrl parsed;
    if (parsed.handle == nullptr)
      return tl::unexpected(failure(Stage::InvalidRequest, "mémoire insuffisante"));
    const CURLUcode code = curl_url_set(parsed.handle, CURLUPART_URL, request.url_.c_str(), 0);
    if (code != CURLUE_OK)
      return tl::unexpected(failure(Stage::InvalidRequest, curl_url_strerror(code)));
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    headers.release();
    headers.reset(grown);
    return true;
  };
  for (const Header& h : request.headers_) {
    if (!is_token(h.name))
      return tl::unexpected(failure(Stage::InvalidRequest, "nom d'en-tête invalide"));
    if (!is_header_value(h.value)) {
      return tl::unexpected(
          failure(Stage::InvalidRequest, fmt::format("valeur invalide pour l'en-tête {}", h.name)));
    }
    // "Name;" is how libcurl sends a header with an empty value.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return tl::unexpected(failure(Stage::InvalidRequest, "mémoire insuffisante"));
  }
  if (!request.authorization_.empty()) {
    // The value is never put into a message: it holds the credentials.
    if (!is_header_value(request.authorization_)) {
      return tl::unexpected(
          failure(Stage::InvalidRequest, "valeur invalide pour l'en-tête Authorization"));
    }
    if (!add_header("Authorization: " + request.authorization_))
      return tl::unexpected(failure(Stage::InvalidRequest, "mémoire insuffisante"));
  }

  const bool multiplexed = !request.stream_ && multiplexes(request.url_);
  detail::Multiplexer* multiplexer = nullptr;
  if (multiplexed) {
    multiplexer = &shared_->multiplexer_started();
    if (!multiplexer->usable())
      return tl::unexpected(failure(Stage::InvalidRequest, "initialisation de libcurl impossible"));
  }

  // Declared after the header list: given back (and reset) before the list it points to is freed.
  std::unique_ptr<CURL, HandleReturn> easy(shared_->take_handle(), HandleReturn{shared_.get()});
  if (!easy)
    return tl::unexpected(failure(Stage::InvalidRequest, "initialisation de libcurl impossible"));
  CURL* const h = easy.get();

  // A file goes one way: an upload's answer and a download's request are not the file.
  TokenBucket* download_budget = nullptr;
  TokenBucket* upload_budget = nullptr;
  if (request.file_transfer_ && limits_) {
    if (request.stream_) {
      upload_budget = &limits_->upload;
    } else {
      download_budget = &limits_->download;
    }
  }
  static const std::string user_agent = fmt::format("OmbrixDesktop/{}", build::kVersion);

  curl_easy_setopt(h, CURLOPT_URL, request.url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (!shared_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, shared_->ca_file.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (download_budget != nullptr) {
    // Smaller pieces under a low limit: each waits less, so the connection never sits idle long
    // enough for the server to give up on it.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                     static_cast<long>(download_budget->slice(CURL_MAX_WRITE_SIZE)));
  }

  const std::string& method = request.method_;
  if (request.stream_) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.stream_length_));
    // The body source is asked for this much at a time: one read of the file per block, not
    // one per 4 KiB, and fewer rounds of polling per megabyte sent.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBodyBlock));
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body_) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body_->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body_->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (multiplexed) {
    auto answer = perform_multiplexed(*multiplexer, h, handler, download_budget);
    if (answer && answer->http_version != HttpVersion::Http2 &&
        answer->http_version != HttpVersion::Unknown) {
      // The origin no longer speaks HTTP/2: back to one connection per exchange.
      if (std::optional<std::string> origin = url_origin(request.url_)) {
        std::scoped_lock lock(shared_->multiplex_mutex);
        shared_->http2_origins.erase(*origin);
      }
    }
    return answer;
  }

  Exchange exchange;
  exchange.easy = h;
  exchange.handler = &handler;
  exchange.stop = &stop_;
  exchange.stall = stall_time();
  exchange.download_budget = download_budget;
  exchange.upload_budget = upload_budget;
  char error_text[CURL_ERROR_SIZE] = {};
  // DNS answers and TLS sessions shared with the other exchanges; the connection is the handle's.
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  if (request.stream_) {
    exchange.source = &request.stream_;
    exchange.remaining = request.stream_length_;
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &exchange);
  }

  const CURLcode code = curl_easy_perform(h);
  if (exchange.handler_error) {
    return tl::unexpected(
        HttpFailure{Stage::Handler, {}, std::move(exchange.handler_error), false});
  }
  if (code != CURLE_OK) {
    std::string description =
        exchange.stalled
            ? fmt::format("aucune donnée reçue depuis {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(exchange.stall).count())
        : error_text[0] != '\0' ? std::string(trim_blanks(error_text))
                                : std::string(curl_easy_strerror(code));
    HttpFailure failed =
        failure(exchange.head_delivered ? Stage::Body : Stage::NoResponse, std::move(description));
    failed.timed_out = exchange.stalled || code == CURLE_OPERATION_TIMEDOUT;
    return tl::unexpected(std::move(failed));
  }
  if (!exchange.head_delivered)
    return tl::unexpected(failure(Stage::NoResponse, "réponse sans statut"));
  if (exchange.response.http_version == HttpVersion::Http2) {
    // Later requests to this origin are multiplexed.
    if (std::optional<std::string> origin = url_origin(request.url_)) {
      std::scoped_lock lock(shared_->multiplex_mutex);
      shared_->http2_origins.insert(std::move(*origin));
    }
  }
  return std::move(exchange.response);
}

tl::expected<Response, HttpFailure> HttpClient::perform_multiplexed(
    detail::Multiplexer& multiplexer, void* easy_handle, const ResponseHandler& handler,
    TokenBucket* download_budget) const {
  using Stage = HttpFailure::Stage;
  CURL* const easy = static_cast<CURL*>(easy_handle);
  using Clock = std::chrono::steady_clock;
  // Libcurl waits for the origin's connection to take another stream instead of opening a new
  // connection.
  detail::Stream stream;
  stream.easy = easy;
  // The multi handle keeps its own connections, which no other thread uses; a handle that served
  // the path above is still attached to the share (a reset keeps it).
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&stream));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, stream.error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &stream);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &stream);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &stream);

  const std::chrono::milliseconds stall = stall_time();
  // How often the caller looks at its stop token and the stall time while nothing arrives.
  constexpr std::chrono::milliseconds kWatch{200};
  std::optional<Response> response;
  std::optional<AppError> handler_error;
  bool stalled = false;
  bool given_up = false;
  const auto give_up = [&] {
    given_up = true;
    multiplexer.cancel(&stream);
  };

  multiplexer.add(&stream);
  std::unique_lock lock(stream.mutex);
  for (;;) {
    if (!given_up && stop_.stop_requested()) {
      handler_error = interrupted_error();
      give_up();
    }
    // What arrived first, handled outside the lock; after giving up it is only dropped.
    if (stream.head_event || !stream.chunks.empty()) {
      std::optional<Response> head;
      std::string chunk;
      if (stream.head_event) {
        head = std::move(stream.head_event);
        stream.head_event.reset();
      } else {
        chunk = std::move(stream.chunks.front());
        stream.chunks.pop_front();
        stream.queued -= chunk.size();
      }
      const bool resume = stream.paused && stream.queued <= kStreamQueueBytes / 2;
      if (resume) {
        stream.paused = false;
        stream.last_moved = Clock::now();
      }
      lock.unlock();
      if (resume) multiplexer.resume(&stream);
      if (!given_up) {
        Status handled = ok();
        if (head) {
          response = std::move(head);
          if (handler.on_response) handled = handler.on_response(*response);
        } else if (download_budget != nullptr && !download_budget->take(chunk.size(), stop_)) {
          handled = interrupted_error();
        } else if (handler.on_chunk) {
          handled = handler.on_chunk(chunk);
        }
        if (!handled) {
          handler_error = std::move(handled).error();
          give_up();
        }
      }
      lock.lock();
      continue;
    }
    if (stream.done) break;
    if (!given_up && !stream.paused && Clock::now() - stream.last_moved >= stall) {
      stalled = true;
      give_up();
    }
    stream.changed.wait_for(lock, kWatch);
  }
  const CURLcode code = stream.result;
  lock.unlock();

  if (handler_error)
    return tl::unexpected(HttpFailure{Stage::Handler, {}, std::move(handler_error), false});
  if (stalled || code != CURLE_OK) {
    std::string description =
        stalled                        ? fmt::format("aucune donnée reçue depuis {} s",
                                                     std::chrono::duration_cast<std::chrono::seconds>(stall).count())
        : stream.error_text[0] != '\0' ? std::string(trim_blanks(stream.error_text))
                                       : std::string(curl_easy_strerror(code));
    HttpFailure failed =
        failure(response ? Stage::Body : Stage::NoResponse, std::move(description));
    failed.timed_out = stalled || code == CURLE_OPERATION_TIMEDOUT;
    return tl::unexpected(std::move(failed));
  }
  if (!response) return tl::unexpected(failure(Stage::NoResponse, "réponse sans statut"));
  return std::move(*response);
}

bool HttpClient::multiplexes(std::string_view url) const {
  const std::optional<std::string> origin = url_origin(url);
  if (!origin) return false;
  std::scoped_lock lock(shared_->multiplex_mutex);
  return shared_->http2_origins.contains(*origin);
}

std::size_t HttpClient::handles_made() const {
  std::scoped_lock lock(shared_->idle_mutex);
  return shared_->handles_made;
}

HttpClient HttpClient::with_stop(std::stop_token stop) const {
  HttpClient copy(*this);
  copy.stop_ = std::move(stop);
  return copy;
}

HttpClient HttpClient::with_limits(std::shared_ptr<TransferLimits> limits) const {
  HttpClient copy(*this);
  copy.limits_ = std::move(limits);
  return copy;
}

// ---- Base URLs and credentials -----------------------------------------------------------------

Status check_base_url(std::string_view url) {
  init_curl();
  CurlUrl parsed;
  if (parsed.handle == nullptr) return AppError::other("client HTTP : mémoire insuffisante");
  const CURLUcode code = curl_url_set(parsed.handle, CURLUPART_URL, std::string(url).c_str(),
                                      CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    return AppError::other(
        fmt::format("client HTTP : adresse de service invalide : {}", curl_url_strerror(code)));
  }
  const std::string scheme = parsed.part(CURLUPART_SCHEME).value_or("");
  const std::string host = parsed.part(CURLUPART_HOST).value_or("");
  if (equals_ignoring_case(scheme, "https")) return ok();
  if (!equals_ignoring_case(scheme, "http")) {
    return AppError::other(fmt::format(
        "client HTTP : le schéma « {} » n'est pas pris en charge (https attendu)", scheme));
  }
  if (is_loopback_host(host)) return ok();
  return AppError::other(fmt::format(
      "client HTTP : connexion non chiffrée (http) refusée vers « {} » ; seule une adresse de "
      "boucle locale peut se passer de https",
      host));
}

std::optional<std::string> url_origin(std::string_view url) {
  init_curl();
  CurlUrl parsed;
  if (parsed.handle == nullptr) return std::nullopt;
  if (curl_url_set(parsed.handle, CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* port = nullptr;
  if (curl_url_get(parsed.handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      port == nullptr)
    return std::nullopt;
  const std::string port_text(port);
  curl_free(port);
  std::string scheme = parsed.part(CURLUPART_SCHEME).value_or("");
  std::string host = parsed.part(CURLUPART_HOST).value_or("");
  if (scheme.empty() || host.empty()) return std::nullopt;
  for (auto* text : {&scheme, &host})
    std::transform(text->begin(), text->end(), text->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme + "://" + host + ":" + port_text;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  const std::string plain = fmt::format("{}:{}", user, password);
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(plain.data()),
                                      static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(std::max(written, 0)));
  return "Basic " + encoded;
}

}  // namespace ombrix::webdav
