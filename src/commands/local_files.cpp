#include "commands/local_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "files/file_io.hpp"
#include "sync/policy.hpp"

namespace ombrix::commands {
namespace {

namespace fs = std::filesystem;

// Numbered names tried by a download before it gives up.
constexpr unsigned kMaxNumberedNames = 10'000;
// Bytes a text preview reads at most: every character may take four bytes, and one more
// character tells whether the text goes on.
constexpr std::size_t kPreviewReadBytes = 4 * kPreviewMaxChars + 4;

struct MediaExtension {
  std::string_view extension;
  Media media;
};

constexpr std::array<MediaExtension, 17> kMediaTable = {{
    {"pdf", Media::Pdf},
    {"png", Media::Image},
    {"jpg", Media::Image},
    {"jpeg", Media::Image},
    {"gif", Media::Image},
    {"webp", Media::Image},
    {"bmp", Media::Image},
    {"svg", Media::Image},
    {"avif", Media::Image},
    {"txt", Media::Text},
    {"md", Media::Text},
    {"csv", Media::Text},
    {"log", Media::Text},
    {"json", Media::Text},
    {"xml", Media::Text},
    {"yaml", Media::Text},
    {"yml", Media::Text},
}};

AppError write_error(const fs::path& file, int error) {
  return AppError::local(error, LocalOp::Write, file.string());
}

AppError read_error(const fs::path& file, int error) {
  return AppError::local(error, LocalOp::Read, file.string());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Closes a descriptor once; reports close()'s own error (the last chance to learn that a write
// did not reach the disk).
class OwnedFd {
 public:
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { close(); }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  // 0, or the errno of a failed close.
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

using files::write_all;

// Creates the file to write: truncating an existing one (never through a symbolic link), or only
// under a name nobody has taken (O_EXCL: no race can make it replace a file).
Result<fs::path> create_target(const fs::path& target, Existing existing, OwnedFd& fd) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (existing == Existing::Replace) {
    fd.reset(::open(target.c_str(), kFlags | O_TRUNC, 0666));
    if (fd.get() < 0) return write_error(target, errno);
    return target;
  }
  const std::string name = target.filename().string();
  fs::path candidate = target;
  for (unsigned n = 1;; ++n) {
    fd.reset(::open(candidate.c_str(), kFlags | O_EXCL, 0666));
    if (fd.get() >= 0) return candidate;
    if (errno != EEXIST || n > kMaxNumberedNames) return write_error(candidate, errno);
    candidate = target.parent_path() / numbered_name(name, n);
  }
}

}  // namespace

std::string_view drive_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Media media_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return Media::None;
  const std::string extension = ascii_lower(file_name.substr(dot + 1));
  for (const MediaExtension& entry : kMediaTable) {
    if (entry.extension == extension) return entry.media;
  }
  return Media::None;
}

std::optional<fs::path> local_copy(const config::Settings& settings, std::string_view path) {
  if (!settings.sync_root || !settings.sync_zone) return std::nullopt;
  // The policy's mapping requires the zone to end at a "/" and refuses "." and ".." pieces.
  Result<fs::path> local = sync::local_path_of(*settings.sync_root, *settings.sync_zone, path);
  if (!local) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*local, ec)) return std::nullopt;
  return *std::move(local);
}

Status check_local_name(std::string_view name, std::string_view path) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return AppError::other(fmt::format("Chemin de fichier invalide : {}", path));
  }
  return ok();
}

std::string numbered_name(std::string_view name, unsigned n) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  return fmt::format("{} ({}){}", stem, n, extension);
}

Result<fs::path> fetch_into(const webdav::WebDavClient& client, std::string_view drive_path,
                            const fs::path& target, Existing existing) {
  OwnedFd fd;
  fs::path written;
  webdav::ResponseHandler handler;
  handler.on_response = [&](const webdav::Response&) -> Status {
    const fs::path folder = target.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return AppError::local(ec.value(), LocalOp::MakeFolder, folder.string());
    Result<fs::path> created = create_target(target, existing, fd);
    if (!created) return created.error();
    written = *std::move(created);
    return ok();
  };
  handler.on_chunk = [&](std::string_view chunk) -> Status {
    if (const int error = write_all(fd.get(), chunk); error != 0)
      return write_error(written, error);
    return ok();
  };
  Result<webdav::Response> fetched = client.get(drive_path, handler);
  const int close_error = fd.close();
  if (!fetched) return fetched.error();
  if (close_error != 0) return write_error(written, close_error);
  return written;
}

Result<std::optional<text::CharPrefix>> read_text_preview(const fs::path& file) {
  OwnedFd fd;
  fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return read_error(file, errno);
  std::string bytes(kPreviewReadBytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(file, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bool at_end = got < bytes.size();
  if (!at_end) {
    // A file of exactly the bytes read ends here too (its last character may then be cut).
    struct stat info {};
    at_end = ::fstat(fd.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) <= got;
  }
  bytes.resize(got);
  return text::first_chars(bytes, kPreviewMaxChars, at_end);
}

}  // namespace ombrix::commands
