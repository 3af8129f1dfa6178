/*
 * Writes each log line to the console, to an optional log file and to every registered sink. The
 * level threshold and the console switch are atomics, read without the lock. A single mutex guards
 * the file, the sink table and the order of output. open_file may be called at any time and
 * replaces the file in use.
 */
#include "log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

namespace ombrix::log {
namespace {

// Set from OMBRIX_LOG during static initialisation; set_level replaces it later.
std::atomic<int> g_level{static_cast<int>(level_from_environment())};
std::atomic<bool> g_console{true};

// Guards the file and the sinks.
std::mutex g_mutex;
std::FILE* g_file = nullptr;
// Ordered by id, so sinks are called in the order they were added.
std::map<int, Sink> g_sinks;
int g_next_sink = 1;

std::string timestamp() {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The nanoseconds become milliseconds: 123456789 ns is written ".123Z".
  return fmt::format("{}.{:03}Z", text, now.tv_nsec / 1000000);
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

// A message passes when its level's value is at most the stored threshold.
bool enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

void open_file(const std::filesystem::path& file) {
  std::error_code ec;
  // An error here is ignored; fopen then fails and that failure is reported on stderr.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::FILE* opened = std::fopen(file.c_str(), "a");
  if (opened == nullptr) {
    std::fprintf(stderr, "ombrix: journal %s inaccessible\n", file.c_str());
    return;
  }
  // The file is opened outside the lock, which covers only the swap and the closing of the
  // previous file.
  std::scoped_lock lock(g_mutex);
  if (g_file != nullptr) std::fclose(g_file);
  g_file = opened;
}

void set_console(bool enabled) { g_console = enabled; }

int add_sink(Sink sink) {
  std::scoped_lock lock(g_mutex);
  // Ids start at 1 and only grow, so a removed id is never handed out again.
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
  // One lock around every output keeps lines from different threads whole; sinks run under it, so
  // a sink that writes to the log would wait on this same mutex.
  std::scoped_lock lock(g_mutex);
  if (g_console) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (g_file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), g_file);
    std::fflush(g_file);
  }
  // Sinks receive the level, target and message, not the formatted line.
  for (const auto& [id, sink] : g_sinks) sink(level, target, message);
}

}  // namespace ombrix::log
