#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "files/private_folder.hpp"

namespace ombrix::log {
namespace {

std::atomic<int> g_level{static_cast<int>(level_from_environment())};
std::atomic<bool> g_console{true};

// Guards the file, its path, the limit and the sinks.
std::mutex g_mutex;
std::FILE* g_file = nullptr;
std::filesystem::path g_path;
std::uint64_t g_rotation_limit = kRotationBytes;
std::map<int, Sink> g_sinks;
int g_next_sink = 1;

std::string timestamp() {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, now.tv_nsec / 1000000);
}

// Opens the file for appending, 0600 whatever the umask; a file an earlier version left open to
// others is closed to them.
std::FILE* open_private(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) (void)::fchmod(fd, info.st_mode & 0600);
  std::FILE* opened = ::fdopen(fd, "a");
  if (opened == nullptr) ::close(fd);
  return opened;
}

std::filesystem::path numbered(const std::filesystem::path& file, int number) {
  auto out = file;
  out += "." + std::to_string(number);
  return out;
}

// With g_mutex held: when the record would take the file past the limit, shifts the files and
// starts a new one. Several processes (an instance and an in-process call) may append to the
// same file: the size is read from the file itself, and a file another process already rotated
// is only reopened.
void rotate_if_full(std::size_t incoming) {
  if (g_file == nullptr) return;
  struct stat ours {};
  if (::fstat(::fileno(g_file), &ours) != 0) return;
  const auto size = static_cast<std::uint64_t>(ours.st_size);
  if (size == 0 || size + incoming <= g_rotation_limit) return;
  struct stat current {};
  const bool still_current = ::stat(g_path.c_str(), &current) == 0 &&
                             current.st_ino == ours.st_ino && current.st_dev == ours.st_dev;
  if (still_current) {
    for (int number = kKeptFiles - 1; number > 1; --number)
      (void)::rename(numbered(g_path, number - 1).c_str(), numbered(g_path, number).c_str());
    (void)::rename(g_path.c_str(), numbered(g_path, 1).c_str());
  }
  std::FILE* reopened = open_private(g_path);
  if (reopened == nullptr) return;  // keep writing to the old file rather than losing records
  std::fclose(g_file);
  g_file = reopened;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warning:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "?";
}

Level level_from_environment() {
  const char* value = std::getenv("OMBRIX_LOG");
  if (value == nullptr) return Level::Info;
  const std::string_view text(value);
  if (text == "error") return Level::Error;
  if (text == "warning" || text == "warn") return Level::Warning;
  if (text == "debug") return Level::Debug;
  return Level::Info;
}

void set_level(Level level) { g_level = static_cast<int>(level); }

bool enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

void open_file(const std::filesystem::path& file) {
  std::FILE* opened = nullptr;
  if (files::make_private_folder(file.parent_path())) opened = open_private(file);
  if (opened == nullptr) {
    std::fprintf(stderr, "ombrix: journal %s inaccessible\n", file.c_str());
    return;
  }
  std::scoped_lock lock(g_mutex);
  if (g_file != nullptr) std::fclose(g_file);
  g_file = opened;
  g_path = file;
}

void set_rotation_limit(std::uint64_t bytes) {
  std::scoped_lock lock(g_mutex);
  g_rotation_limit = bytes;
}

void set_console(bool enabled) { g_console = enabled; }

int add_sink(Sink sink) {
  std::scoped_lock lock(g_mutex);
  const int id = g_next_sink++;
  g_sinks.emplace(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  std::scoped_lock lock(g_mutex);
  g_sinks.erase(id);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const std::string line =
      fmt::format("{} {:<5} {}: {}\n", timestamp(), level_name(level), target, message);
  std::scoped_lock lock(g_mutex);
  if (g_console) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  rotate_if_full(line.size());
  if (g_file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), g_file);
    std::fflush(g_file);
  }
  for (const auto& [id, sink] : g_sinks) sink(level, target, message);
}

}  // namespace ombrix::log
