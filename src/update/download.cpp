#include "update/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "build_config.hpp"
#include "webdav/http_client.hpp"

namespace ombrix::update {
namespace {

constexpr long kConnectTimeoutMs = 15000;
// A stalled transfer (under 1 byte/s for a minute) is abandoned.
constexpr long kLowSpeedSeconds = 60;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Sink {
  std::function<bool(const char*, std::size_t)> write;
  const DownloadHandlers* handlers = nullptr;
  CURL* handle = nullptr;
  bool started = false;
  std::optional<AppError> failure;
};

extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count,
                               void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  try {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return length;  // an error page: dropped
    if (!sink->started && sink->handlers != nullptr) {
      sink->started = true;
      curl_off_t expected = -1;
      curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      if (sink->handlers->started)
        sink->handlers->started(
            expected >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(expected))
                          : std::nullopt);
    }
    if (!sink->write(data, length)) return 0;
    if (sink->handlers != nullptr && sink->handlers->progress) sink->handlers->progress(length);
    return length;
  } catch (...) {
    sink->failure = AppError::other("téléchargement interrompu");
    return 0;
  }
}

Status perform(const std::string& url, Sink& sink) {
  OMBRIX_TRY(webdav::check_base_url(url));
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return AppError::other("client HTTP : mémoire insuffisante");
  CURL* h = handle.get();
  sink.handle = h;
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
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(h);
  if (sink.failure) return *sink.failure;
  if (code != CURLE_OK) {
    const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return AppError::network(fmt::format("{} : {}", url, text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return AppError::http(static_cast<std::uint16_t>(status));
  return ok();
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, std::size_t max_bytes) {
  std::string body;
  Sink sink;
  sink.write = [&](const char* data, std::size_t length) {
    if (body.size() + length > max_bytes) {
      sink.failure = AppError::protocol(
          fmt::format("manifeste de mise à jour illisible : plus de {} octets", max_bytes));
      return false;
    }
    body.append(data, length);
    return true;
  };
  OMBRIX_TRY(perform(url, sink));
  return body;
}

Status fetch_to_file(const std::string& url, int fd, const DownloadHandlers& handlers) {
  Sink sink;
  sink.handlers = &handlers;
  sink.write = [&](const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t put = ::write(fd, data, length);
      if (put < 0) {
        if (errno == EINTR) continue;
        sink.failure =
            AppError::other(fmt::format("écriture du téléchargement : {}", std::strerror(errno)));
        return false;
      }
      data += put;
      length -= static_cast<std::size_t>(put);
    }
    return true;
  };
  OMBRIX_TRY(perform(url, sink));
  if (!sink.started && handlers.started) handlers.started(0);  // an empty body
  return ok();
}

}  // namespace ombrix::update
