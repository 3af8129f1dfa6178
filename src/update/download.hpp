// HTTP GET for the updater: the manifest into memory (with a size cap) and the archive streamed
// to a file descriptor with progress. HTTPS with certificate and host-name checks; plain http
// only to a loopback address; redirects only to https. Blocking: call from a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app_error.hpp"

namespace ombrix::update {

// Fails with Other for an address that is neither https nor loopback http, Network when no
// answer came, Http for a status outside 2xx, Protocol when the body passes `max_bytes`.
Result<std::string> fetch_text(const std::string& url, std::size_t max_bytes);

struct DownloadHandlers {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
};

// Writes the body to `fd`; `started` is called once with the Content-Length when the server gave
// one, before any `progress`.
Status fetch_to_file(const std::string& url, int fd, const DownloadHandlers& handlers);

}  // namespace ombrix::update
