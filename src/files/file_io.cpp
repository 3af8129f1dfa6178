/*
 * POSIX file helpers: reading a whole file, writing a full buffer while retrying interrupted and
 * partial calls, errno text, and a free timestamped name for setting aside a damaged file.
 */
#include "files/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "files/unique_fd.hpp"

namespace ombrix::files {

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // Interrupted reads are retried; any other error discards what was read so far.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    // A short write only advances past the bytes actually written, and the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

std::string errno_text(int error) { return std::system_category().message(error); }

std::filesystem::path broken_name_for(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  auto candidate = file;
  candidate += std::string(".broken-") + stamp;
  std::error_code ec;
  // The first name has no suffix, then "-2", "-3" and so on. symlink_status counts even a dangling
  // link as taken.
  for (int n = 2; std::filesystem::symlink_status(candidate, ec).type() !=
                  std::filesystem::file_type::not_found;
       ++n) {
    candidate = file;
    candidate += std::string(".broken-") + stamp + "-" + std::to_string(n);
  }
  return candidate;
}

}  // namespace ombrix::files
