// Logging: levelled records, each with the module target that wrote it, sent to standard output
// and to the log file. Safe from any thread: one mutex serialises the writers.
// The level comes from the environment variable OMBRIX_LOG (error, warning, info, debug;
// default info). The log file is private to the user (0600 in a 0700 folder) and rotates: when a
// record would take it past the size limit it becomes "NAME.1" (the previous "NAME.1" becomes
// "NAME.2", the older one is dropped), so at most three files are kept.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ombrix::log {

enum class Level { Error, Warning, Info, Debug };

// Targets: the module paths that records carry.
inline constexpr std::string_view kLib = "ombrix_desktop_lib";
inline constexpr std::string_view kCommands = "ombrix_desktop_lib::commands";
inline constexpr std::string_view kConfig = "ombrix_desktop_lib::config";
inline constexpr std::string_view kTray = "ombrix_desktop_lib::tray";
inline constexpr std::string_view kCloud = "ombrix_desktop_lib::cloud";
inline constexpr std::string_view kWebdav = "ombrix_desktop_lib::webdav";
inline constexpr std::string_view kPairing = "ombrix_desktop_lib::auth::pairing";
inline constexpr std::string_view kState = "ombrix_desktop_lib::state";
inline constexpr std::string_view kSync = "ombrix_desktop_lib::sync";
inline constexpr std::string_view kWatcher = "ombrix_desktop_lib::sync::watcher";
inline constexpr std::string_view kCli = "ombrix_desktop_lib::cli";

std::string_view level_name(Level level);

// Reads OMBRIX_LOG; an unknown value keeps the default (info).
Level level_from_environment();
void set_level(Level level);
bool enabled(Level level);

inline constexpr std::uint64_t kRotationBytes = 10 * 1024 * 1024;
inline constexpr int kKeptFiles = 3;

// Opens (appends to) the log file, creating its folder. A failure is reported on standard error
// and logging goes on to standard output alone.
void open_file(const std::filesystem::path& file);
// The size past which the file rotates (kRotationBytes unless a test sets another).
void set_rotation_limit(std::uint64_t bytes);
// Stops writing to standard output (the command line keeps its output for answers).
void set_console(bool enabled);

// Extra receivers of every record at or above the level: tests use them to read what was logged.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_sink(Sink sink);
void remove_sink(int id);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error))
    write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warning(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warning))
    write(Level::Warning, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info))
    write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug))
    write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ombrix::log
