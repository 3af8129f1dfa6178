// HTTP GET for the updater: the manifest into memory and the archive streamed to a file
// descriptor with progress, each with a size cap and an overall time-out. HTTPS with certificate
// and host-name checks (OMBRIX_CA_FILE, when set, names the authorities, as for the drive); plain
// http only to a loopback address; redirects only to https. Blocking: call from the updater's
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/app_error.hpp"

namespace ombrix::update {

// How much one request may bring and how long it may take, from connecting to the last byte.
struct FetchLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds timeout{0};
  std::stop_token stop;  // a request ends soon after a stop is requested (the program quits)
};

// Fails with Other for an address that is neither https nor loopback http or an unreadable
// OMBRIX_CA_FILE, Network when no answer came or the time-out passed, Http for a status outside
// 2xx, Protocol when the body passes `max_bytes`.
Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits);

struct DownloadHandlers {
  // Called once, before any `progress`, with the Content-Length when the server gave one; a
  // failure ends the download with it.
  std::function<Status(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
};

// Writes the body to `fd`, the open file `file` (a write that fails names `shown`, the folder
// the person knows). A Content-Length, or a body, beyond `max_bytes` fails with Protocol before
// or as soon as it passes the cap.
Status fetch_to_file(const std::string& url, int fd, const std::filesystem::path& file,
                     const std::filesystem::path& shown, const FetchLimits& limits,
                     const DownloadHandlers& handlers);

}  // namespace ombrix::update
