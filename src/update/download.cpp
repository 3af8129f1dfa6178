/*
 * Runs one blocking libcurl GET per call. Both public functions fill a Sink, whose write callback
 * decides where body bytes go: appended to a string, or written to a descriptor. perform
 * configures the handle (protocols, redirects, TLS checks, time-outs, a stop-token abort), while
 * on_body enforces the byte cap and calls `started` before `progress`. After the transfer, perform
 * turns the Sink's recorded failure, then the curl code, then the HTTP status into one Status, in
 * that order of priority.
 */
#include "update/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "build_config.hpp"
#include "update/installation.hpp"
#include "webdav/http_client.hpp"

namespace ombrix::update {
namespace {

constexpr long kConnectTimeoutMs = 15000;
// A stalled transfer (under 1 byte/s for a minute) is abandoned.
constexpr long kLowSpeedSeconds = 60;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// State shared between perform and on_body for a single transfer.
struct Sink {
  std::function<bool(const char*, std::size_t)> write;
  const DownloadHandlers* handlers = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  std::string url;
  // Set by perform, so on_body can read the response code and Content-Length mid-transfer.
  CURL* handle = nullptr;
  // Set on the first 2xx body chunk; fetch_to_file uses it to call `started` for an empty body.
  bool started = false;
  // Checked before curl's own code, since returning 0 from on_body makes curl report only a
  // generic write error.
  std::optional<AppError> failure;
};

AppError too_large(const std::string& url, std::uint64_t max_bytes) {
  // The cap is shown rounded up to whole MiB: 1.5 MiB is shown as 2.
  return AppError::protocol(
      fmt::format("Le fichier de mise à jour {} dépasse la taille permise de {} Mio.", url,
                  (max_bytes + (1 << 20) - 1) >> 20));
}

// noexcept with C linkage, so no exception crosses into libcurl; anything thrown becomes a failure
// and a 0 return, which aborts the transfer.
extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count,
                               void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  try {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // Bodies of non-2xx responses, redirects included, are consumed and discarded; the status is
    // reported after the transfer.
    if (status < 200 || status >= 300) return length;  // an error page: dropped
    if (!sink->started) {
      sink->started = true;
      curl_off_t expected = -1;
      curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      // The announced Content-Length is checked once, before any byte is written.
      if (expected >= 0 && static_cast<std::uint64_t>(expected) > sink->max_bytes) {
        sink->failure = too_large(sink->url, sink->max_bytes);
        return 0;
      }
      if (sink->handlers != nullptr && sink->handlers->started) {
        Status go = sink->handlers->started(
            expected >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(expected))
                          : std::nullopt);
        if (!go) {
          sink->failure = go.error();
          return 0;
        }
      }
    }
    // Written as `max - received` so the sum cannot overflow; received never exceeds max_bytes, so
    // the subtraction cannot wrap. Example: max 100, received 90, a 20-byte chunk: 20 > 10,
    // refused.
    if (length > sink->max_bytes - sink->received) {
      sink->failure = too_large(sink->url, sink->max_bytes);
      return 0;
    }
    sink->received += length;
    if (!sink->write(data, length)) return 0;
    if (sink->handlers != nullptr && sink->handlers->progress) sink->handlers->progress(length);
    return length;
  } catch (...) {
    sink->failure = AppError::other("Le téléchargement de la mise à jour a été interrompu.");
    return 0;
  }
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
extern "C" int on_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

Status perform(const std::string& url, const FetchLimits& limits, Sink& sink) {
  OMBRIX_TRY(webdav::check_base_url(url));
  // The same private authorities as the drive's client, when the deployment names them.
  std::string ca_file;
  if (const char* value = std::getenv("OMBRIX_CA_FILE"); value != nullptr && *value) {
    // The CA file is checked before curl runs, so the error names that file instead of showing a
    // TLS failure.
    if (!std::ifstream(value))
      return AppError::other(fmt::format(
          "Le fichier d'autorités de certification OMBRIX_CA_FILE ({}) est illisible.", value));
    ca_file = value;
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return AppError::other("Le client HTTP n'a pas pu être créé.");
  CURL* h = handle.get();
  sink.handle = h;
  sink.url = url;
  sink.max_bytes = limits.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string agent = fmt::format("Ombrix/{}", build::kVersion);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Together with the next option, this aborts a transfer that averages under 1 byte/s for 60
  // seconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // Progress must be enabled for curl to call on_transfer, which polls the stop token.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&limits.stop));
  // Keeps curl from using signals for its time-outs, since this runs on a worker thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(h);
  // A failure recorded by a callback explains the abort better than the curl code does.
  if (sink.failure) return *sink.failure;
  if (code == CURLE_ABORTED_BY_CALLBACK)
    return AppError::other("Le téléchargement de la mise à jour a été arrêté avec le programme.");
  if (code == CURLE_OPERATION_TIMEDOUT)
    return AppError::network(fmt::format("{} n'a pas été reçu dans le délai de {} secondes.", url,
                                         (limits.timeout.count() + 999) / 1000))
        .with_message(
            "Le serveur des mises à jour n'a pas répondu à temps : vérifiez la connexion.");
  if (code != CURLE_OK) {
    const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return AppError::network(fmt::format("{} n'a pas pu être reçu ({}).", url, text))
        .with_message("Le serveur des mises à jour est injoignable : vérifiez la connexion.");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An error page was already discarded by on_body, so the status is reported here.
  if (status < 200 || status >= 300) return AppError::http(static_cast<std::uint16_t>(status));
  return ok();
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits) {
  std::string body;
  Sink sink;
  // Growth is bounded, because on_body refuses chunks beyond max_bytes before appending.
  sink.write = [&](const char* data, std::size_t length) {
    body.append(data, length);
    return true;
  };
  OMBRIX_TRY(perform(url, limits, sink));
  return body;
}

Status fetch_to_file(const std::string& url, int fd, const std::filesystem::path& file,
                     const std::filesystem::path& shown, const FetchLimits& limits,
                     const DownloadHandlers& handlers) {
  Sink sink;
  sink.handlers = &handlers;
  sink.write = [&](const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t put = ::write(fd, data, length);
      if (put < 0) {
        if (errno == EINTR) continue;
        // The descriptor error is stored in the Sink, so perform returns it instead of curl's
        // write error.
        sink.failure = install_error(errno, LocalOp::Write, file, shown);
        return false;
      }
      data += put;
      length -= static_cast<std::size_t>(put);
    }
    return true;
  };
  OMBRIX_TRY(perform(url, limits, sink));
  // A 2xx response with an empty body never reaches on_body, so `started` is called here with 0,
  // keeping its once-before-progress promise.
  if (!sink.started && handlers.started) return handlers.started(0);  // an empty body
  return ok();
}

}  // namespace ombrix::update
