/*
 * Writes files whole through a temporary sibling and a rename, creates folders, and reads files
 * whole. Failures come back as French text that names the step, the path and strerror(errno). When
 * running as root, files and folders meant for the web server get the www-data group. Otherwise
 * the owner's rights are left to suffice.
 */
#include "files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "encoding.hpp"

namespace ombrix::vault {
namespace {

constexpr const char* kServerGroup = "www-data";

// The group that Apache's children run with, or -1 when we are not root (Apache then runs as
// the same user as this server and the owner's rights suffice).
gid_t server_gid() {
  // Only root may give a file to another group, so anyone else gets -1, which chown treats as
  // "leave unchanged"; a group name that cannot be found also yields -1.
  if (geteuid() != 0) return static_cast<gid_t>(-1);
  const group* entry = getgrnam(kServerGroup);
  return entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
}

std::string errno_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + " : " + std::strerror(errno);
}

}  // namespace

Status write_atomically(const std::filesystem::path& path, std::string_view bytes, Readers readers) {
  // The temporary name sits in the same folder so that the rename stays within one file system.
  // Six random bytes give twelve hex characters after the original name, and O_EXCL makes a name
  // clash fail instead of reusing an existing file.
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + "." + random_hex(6));
  const mode_t mode = readers == Readers::Server ? 0640 : 0600;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failure(errno_text("création de", temp));
  // The message is built before close and unlink so that errno still holds the error of the
  // failing call.
  auto fail = [&](const std::string& what) {
    std::string message = errno_text(what, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return failure(message);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("écriture de");
    }
    done += static_cast<std::size_t>(n);
  }
  if (readers == Readers::Server) {
    const gid_t gid = server_gid();
    if (gid != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
      return fail("groupe de");
    }
  }
  // The mode given to open is reduced by the umask, so it is set again here to get exactly 0640 or
  // 0600.
  if (::fchmod(fd, mode) != 0) return fail("droits de");
  // A failing close can report a write that never reached the file, so it counts as a write error
  // and the temporary file is removed.
  if (::close(fd) != 0) {
    std::string message = errno_text("écriture de", temp);
    ::unlink(temp.c_str());
    return failure(message);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string message = errno_text("renommage de", temp);
    ::unlink(temp.c_str());
    return failure(message);
  }
  return {};
}

Status make_server_folder(const std::filesystem::path& path) {
  // An existing folder is accepted, and the group and mode below are applied to it as well, so
  // calling this twice is harmless.
  if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
    return failure(errno_text("création de", path));
  }
  const gid_t gid = server_gid();
  if (gid != static_cast<gid_t>(-1) && ::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return failure(errno_text("groupe de", path));
  }
  if (::chmod(path.c_str(), 0750) != 0) return failure(errno_text("droits de", path));
  return {};
}

tl::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("lecture de " + path.string() + " : " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ombrix::vault
