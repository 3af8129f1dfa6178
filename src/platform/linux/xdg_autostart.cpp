/*
 * Turns the login-start switch into freedesktop autostart files. enabled() reads the user's entry
 * and, when it is absent, the first system entry found in folder order. set_enabled writes, hides
 * or removes the user's entry. read_entry tells a missing file from a read error, entry_is_on
 * scans the [Desktop Entry] group for keys that switch an entry off, and autostart_entry builds
 * the text written atomically.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "files/durable_write.hpp"
#include "text/utf8.hpp"

namespace ombrix::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHiddenEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Ombrix\n"
    "Hidden=true\n";

// Trims spaces and tabs at both ends and a trailing carriage return, so lines from files with CRLF
// endings compare equal.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Whether an entry's text asks the session to start it: its [Desktop Entry] group neither hides
// it nor turns it off.
bool entry_is_on(const std::string& text) {
  std::istringstream lines(text);
  bool in_entry_group = false;
  // Starts on and only ever turns off: any Hidden=true or X-GNOME-Autostart-enabled=false wins,
  // keys in other groups are ignored, and an entry with no [Desktop Entry] group counts as on.
  bool on = true;
  for (std::string raw; std::getline(lines, raw);) {
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") on = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") on = false;
  }
  return on;
}

// The entry's text, or nothing when there is no such file.
Result<std::optional<std::string>> read_entry(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing file, or a path part that is not a folder, means no entry; any other errno is a read
  // error naming the file.
  if (!in) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::optional<std::string>();
    return AppError::local(error, LocalOp::Read, file.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::optional<std::string>(text.str());
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(AutostartFolders folders, fs::path program)
      : folders_(std::move(folders)), program_(std::move(program)) {}

  Result<bool> enabled() const override {
    auto own = read_entry(user_entry());
    if (!own) return own.error();
    // The user's entry, when present, decides alone, even over a system entry that is on.
    if (*own) return entry_is_on(**own);
    auto system = system_entry();
    if (!system) return system.error();
    return *system && entry_is_on(**system);
  }

  Status set_enabled(bool enabled) override {
    if (enabled) {
      // The path goes into Exec= as is, so it must be absolute and valid UTF-8 before anything is
      // written.
      if (program_.empty() || !program_.is_absolute())
        return AppError::other("Le chemin de ce programme est introuvable : « " +
                               program_.string() + " ».");
      if (!text::is_valid_utf8(program_.native()))
        return AppError::other("Le chemin de ce programme n'est pas en UTF-8 : « " +
                               program_.string() + " ».");
      return write(autostart_entry(program_));
    }
    auto system = system_entry();
    if (!system) return system.error();
    // The system's entry would start it still: only a hidden entry of the user's stops it.
    if (*system) return write(kHiddenEntry);
    std::error_code error;
    // With an error_code, fs::remove reports no error when the file is already gone, so disabling
    // twice succeeds.
    fs::remove(user_entry(), error);
    if (error) return AppError::local(error.value(), LocalOp::Remove, user_entry().string());
    // The folder is synced so that the removal itself is flushed to disk.
    if (const int synced = files::sync_folder(folders_.user); synced != 0)
      return AppError::local(synced, LocalOp::Flush, folders_.user.string());
    return ok();
  }

 private:
  fs::path user_entry() const { return folders_.user / kAutostartEntryName; }

  Result<std::optional<std::string>> system_entry() const {
    for (const fs::path& folder : folders_.system) {
      auto found = read_entry(folder / kAutostartEntryName);
      // Stops at the first folder that has the entry or fails to read it; later folders are read
      // only when earlier ones lack the file.
      if (!found || *found) return found;
    }
    return std::optional<std::string>();
  }

  Status write(std::string_view text) const {
    std::error_code error;
    fs::create_directories(folders_.user, error);
    if (error) return AppError::local(error.value(), LocalOp::MakeFolder, folders_.user.string());
    return files::write_file_atomically(user_entry(), text, 0644);
  }

  const AutostartFolders folders_;
  const fs::path program_;
};

}  // namespace

AutostartFolders autostart_folders_from_environment() {
  AutostartFolders folders;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME is used; otherwise, with HOME unset as well, the path falls
  // back to /.config/autostart.
  if (config != nullptr && *config == '/') {
    folders.user = fs::path(config) / "autostart";
  } else {
    const char* home = std::getenv("HOME");
    folders.user = fs::path(home != nullptr ? home : "/") / ".config" / "autostart";
  }
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  // An unset or empty XDG_CONFIG_DIRS means /etc/xdg, and the list's order is kept, most important
  // first.
  std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/etc/xdg";
  std::istringstream parts(list);
  for (std::string dir; std::getline(parts, dir, ':');) {
    // XDG_CONFIG_DIRS entries that are not absolute paths mean nothing: they are skipped.
    if (!dir.empty() && dir.front() == '/') folders.system.push_back(fs::path(dir) / "autostart");
  }
  return folders;
}

std::unique_ptr<Autostart> make_xdg_autostart(AutostartFolders folders, fs::path program) {
  return std::make_unique<XdgAutostart>(std::move(folders), std::move(program));
}

std::string exec_argument(std::string_view argument) {
  // The quoting rule of Exec first...
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // '%' is doubled rather than backslashed, because field codes such as %f use it.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // ...then the escapes of every string value.
  std::string value;
  // For example, /opt/a$b becomes "/opt/a\$b" after the first pass and "/opt/a\\$b" after this
  // one, since the backslash added by the first pass is escaped again.
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string autostart_entry(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Ombrix\n"
         "Comment=Garde le dossier du coffre synchronisé dès l'ouverture de session\n"
         "Exec=" +
         exec_argument(program.native()) +
         "\n"
         "Icon=com.ombrix.desktop\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace ombrix::platform::linux_impl
