/*
 * Streams a gzip-compressed tar through zlib, 512-byte block by block, and recreates its entries
 * under a new root folder. Unpacker::run reads each header and folds GNU long-name/long-link and
 * pax records into the next real entry. It hands that entry to unpack_entry, which checks the
 * name, makes the parent folders, then writes a file, a folder, or a symbolic or hard link. Every
 * path is judged against what already exists under the root, so entries must be handled in archive
 * order; folders_ and files_ record what was created, for the final fsync pass and for hard-link
 * checks.
 */
#include "update/archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "update/installation.hpp"

namespace ombrix::update {
namespace {

namespace fs = std::filesystem;

// The tar block size: every header, and every data region after padding, is a whole number of
// these.
constexpr std::size_t kBlock = 512;

// Links followed while judging one link's target before it counts as a loop (as the kernel).
constexpr int kMaxLinkExpansions = 40;

// An empty `name` is passed for problems found at header level, before an entry has a name.
AppError refused(std::string_view name, std::string_view why) {
  return AppError::other(fmt::format("L'archive de mise à jour est refusée : {} ({}).", why, name));
}

// The failed system call of the unpacking, from errno.
AppError system_error(LocalOp op, const fs::path& path, int error = errno) {
  // The default argument reads errno at the call, so this must be called right after the failing
  // system call.
  return install_error(error, op, path);
}

// Lets a unique_ptr close the gzip stream on every return path.
struct GzCloser {
  void operator()(gzFile file) const { gzclose(file); }
};
using GzHandle = std::unique_ptr<std::remove_pointer_t<gzFile>, GzCloser>;

// Reads exactly `size` bytes; false at a short read (a truncated archive) or a gzip error.
bool read_exact(gzFile in, char* data, std::size_t size) {
  // gzread takes an unsigned length, so at most 1 MiB is asked for at a time; a return of 0 (end
  // of stream) counts as truncation.
  while (size > 0) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1 << 20));
    const int got = gzread(in, data, chunk);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Tar name fields are NUL-padded but may fill their whole width with no terminator, so strnlen
// caps the read at `length`.
std::string field(const char* header, std::size_t offset, std::size_t length) {
  const char* start = header + offset;
  return std::string(start, strnlen(start, length));
}

std::optional<std::uint64_t> octal(const char* header, std::size_t offset, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(header + offset);
  // A set high bit on the first byte marks the GNU base-256 form, big-endian in the remaining
  // bits. The check before each shift keeps the result below 2^63 and refuses anything larger.
  if (bytes[0] & 0x80) {  // base-256, for sizes beyond 8 GiB
    std::uint64_t value = bytes[0] & 0x7f;
    for (std::size_t i = 1; i < length; ++i) {
      if (value >> 55) return std::nullopt;
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < length && bytes[i] == ' ') ++i;
  bool any = false;
  // Octal digits after optional leading spaces; the `value >> 60` check stops before another digit
  // could overflow 64 bits.
  for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + (bytes[i] - '0');
    any = true;
  }
  // Only spaces or NULs may follow the digits. Example: "0000644 \0" gives 420.
  for (; i < length; ++i) {
    if (bytes[i] != ' ' && bytes[i] != '\0') return std::nullopt;
  }
  // A field with no digit at all is unreadable, not zero.
  if (!any) return std::nullopt;
  return value;
}

// The stored checksum is the byte sum of the whole header, with the checksum's own eight bytes
// counted as spaces.
bool checksum_ok(const char* header) {
  const auto stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

// The entry's name as a relative path of plain components, or nothing when it is absolute,
// empty, or has a ".." component. "." components and a trailing "/" are dropped.
std::optional<fs::path> safe_relative(std::string_view name) {
  // Example: "a/./b/" gives a/b. "a/../b" is refused even though it would stay inside the tree.
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path result;
  std::size_t start = 0;
  // `<=` visits the part after the last slash too; a find that returns npos is clamped to the
  // size.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") result /= std::string(part);
    start = end + 1;
  }
  // A name made only of "." and "/" leaves nothing, so it is refused here; unpack_entry checks for
  // it earlier with is_tree_root.
  if (result.empty()) return std::nullopt;
  return result;
}

// "." or "./": the archive's own top folder, which is the destination.
bool is_tree_root(std::string_view name) {
  // Qualifying names contain only '.' and '/' and no "..": ".", "./" and ".//." qualify, while ""
  // and "/" do not.
  if (name.empty() || name.front() == '/') return false;
  return name.find_first_not_of("./") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The non-empty components of a link's target, "." dropped.
std::vector<std::string> components(std::string_view text) {
  // Same splitting as safe_relative, except ".." is kept so link_stays_inside can walk upwards.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Pax extended header records: "LEN key=value\n".
void read_pax(std::string_view records, std::optional<std::string>& path,
              std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
  // Each record's decimal length counts the whole record: its own digits, the space, the text and
  // the newline. Example: "12 path=abc\n" has length 12, and the record is substr(3, 12 - 2 - 2) =
  // "path=abc".
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == std::string_view::npos) return;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // A length that does not go past the space, or that runs beyond the data, ends parsing;
    // records already read keep their effect.
    if (length <= space + 1 || length > records.size()) return;
    std::string_view record = records.substr(space + 1, length - space - 2);  // without "\n"
    records.remove_prefix(length);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = record.substr(0, equals);
    const std::string value(record.substr(equals + 1));
    // Only path, linkpath and size are taken; other keys are ignored.
    if (key == "path") path = value;
    if (key == "linkpath") link = value;
    if (key == "size") {
      std::uint64_t number = 0;
      for (char c : value) number = number * 10 + static_cast<std::uint64_t>(c - '0');
      size = number;
    }
  }
}

// Unpacks one archive stream into `root_`. Call run once: it creates the root, and the checks
// depend on the state left by earlier entries.
class Unpacker {
 public:
  Unpacker(gzFile in, fs::path root) : in_(in), root_(std::move(root)) {}

  Status run() {
    // mkdir fails when the destination already exists, and that failure is returned.
    if (::mkdir(root_.c_str(), 0755) != 0) return system_error(LocalOp::MakeFolder, root_);
    folders_.push_back(root_);
    std::optional<std::string> long_name, long_link;
    std::optional<std::uint64_t> pax_size;
    char header[kBlock];
    // Two consecutive all-zero blocks end the archive. A single one is skipped, and any non-zero
    // header resets the count.
    int zero_blocks = 0;
    while (true) {
      // A stream that ends before the two zero blocks is refused as truncated.
      if (!read_exact(in_, header, kBlock)) return refused("", "archive tronquée ou illisible");
      if (std::all_of(header, header + kBlock, [](char c) { return c == 0; })) {
        if (++zero_blocks == 2) break;
        continue;
      }
      zero_blocks = 0;
      if (!checksum_ok(header)) return refused("", "en-tête tar corrompu");
      const char type = header[156];
      auto size = octal(header, 124, 12);
      if (!size) return refused("", "taille illisible");
      // A pax size overrides the header's size for the next real entry only; extension headers
      // keep their own size.
      if (pax_size && type != 'x' && type != 'g' && type != 'L' && type != 'K') size = pax_size;
      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        // Extension data is held in memory, so it is capped at 1 MiB.
        if (*size > (1 << 20)) return refused("", "en-tête étendu trop long");
        std::string data(*size, '\0');
        if (!read_exact(in_, data.data(), data.size()) || !skip_padding(*size))
          return refused("", "archive tronquée");
        // c_str() cuts at the first NUL, dropping the NUL padding after the name.
        if (type == 'L') long_name = std::string(data.c_str());
        if (type == 'K') long_link = std::string(data.c_str());
        // A 'g' (global pax) header is read and skipped; its records have no effect.
        if (type == 'x') read_pax(data, long_name, long_link, pax_size);
        continue;
      }
      // Name priority: a long name (from 'L' or a pax path), then ustar prefix + "/" + name when
      // the magic says ustar, then the 100-byte name alone.
      std::string name = long_name.value_or("");
      if (!long_name) {
        const std::string prefix = field(header, 345, 155);
        name = field(header, 0, 100);
        if (!prefix.empty() && std::memcmp(header + 257, "ustar", 5) == 0)
          name = prefix + "/" + name;
      }
      const std::string link = long_link.value_or(field(header, 157, 100));
      // Extension records apply only to the one entry that follows them.
      long_name.reset();
      long_link.reset();
      pax_size.reset();
      // An unreadable mode becomes 0644; write_file only looks at its execute bits.
      const auto mode = octal(header, 100, 8).value_or(0644);
      OMBRIX_TRY(unpack_entry(type, name, link, *size, static_cast<mode_t>(mode)));
    }
    return flush_folders();
  }

 private:
  bool skip_padding(std::uint64_t size) {
    // Example: size 1000 gives 1000 % 512 = 488, so rest = 24 bytes; size 1024 gives rest 0, and
    // nothing is read.
    const std::size_t rest = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
    char padding[kBlock];
    return rest == 0 || read_exact(in_, padding, rest);
  }

  // Creates the entry's parent folders, refusing to pass through anything but a real folder.
  Status make_parents(const fs::path& relative, std::string_view name) {
    // Each existing component is checked with lstat, which does not follow links, so a symbolic
    // link unpacked earlier cannot redirect later writes outside the root. Missing folders are
    // made with mode 0755 and remembered for flushing.
    fs::path current = root_;
    for (const auto& part : relative.parent_path()) {
      current /= part;
      struct stat info {};
      if (::lstat(current.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return refused(name, "chemin à travers un lien ou un fichier");
        continue;
      }
      if (::mkdir(current.c_str(), 0755) != 0) return system_error(LocalOp::MakeFolder, current);
      folders_.push_back(current);
    }
    return ok();
  }

  Status unpack_entry(char type, const std::string& name, const std::string& link,
                      std::uint64_t size, mode_t mode) {
    // The root entry has no path of its own; only its data, if any, is skipped.
    if (type == '5' && is_tree_root(name)) return skip_data(size, name);  // "./": the folder itself
    const auto relative = safe_relative(name);
    if (!relative) return refused(name, "chemin absolu ou hors de l'arborescence");
    // Accepted entry types: regular ('0', '\0', '7'), folder ('5'), symbolic link ('2') and hard
    // link ('1').
    if (type != '0' && type != '\0' && type != '7' && type != '5' && type != '2' && type != '1')
      return refused(name, "type d'entrée non pris en charge (périphérique, tube…)");
    OMBRIX_TRY(make_parents(*relative, name));
    const fs::path target = root_ / *relative;
    switch (type) {
      case '5': {
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0) {
          // A folder that already exists, made by make_parents or by an earlier entry, is accepted
          // again; anything else at that name is refused.
          if (!S_ISDIR(info.st_mode)) return refused(name, "dossier en double");
        } else if (::mkdir(target.c_str(), 0755) != 0) {
          return system_error(LocalOp::MakeFolder, target);
        } else {
          folders_.push_back(target);
        }
        // Data is skipped for non-file entries as well, so the next read starts on a header block.
        return skip_data(size, name);
      }
      case '2':
        if (!link_stays_inside(*relative, link))
          return refused(name, "lien qui sort de l'arborescence");
        if (::symlink(link.c_str(), target.c_str()) != 0)
          return system_error(LocalOp::Create, target);
        return skip_data(size, name);
      case '1': {
        // Only to a file this archive already unpacked, named as it was unpacked (not through a
        // link), so it can never reach a file outside the tree.
        const auto source = safe_relative(link);
        if (!source) return refused(name, "lien physique hors de l'arborescence");
        // files_ holds paths normalised by safe_relative, so a link naming "./a" matches a file
        // unpacked as "a".
        if (!files_.contains(*source))
          return refused(name, "lien physique vers un fichier que l'archive n'a pas dépaqueté");
        const fs::path source_path = root_ / *source;
        if (::link(source_path.c_str(), target.c_str()) != 0)
          return system_error(LocalOp::Create, target);
        return skip_data(size, name);
      }
      default:
        OMBRIX_TRY(write_file(target, size, mode, name));
        // A file is recorded only after it has been written completely.
        files_.insert(*relative);
        return ok();
    }
  }

  // Whether a symbolic link at `entry` (relative to the tree) pointing to `target` stays inside
  // the tree, resolving the target through every link already unpacked (each judged the same
  // way when it was made). A ".." after a name that does not exist yet cannot be judged, since a
  // later entry could make that name a link: refused.
  bool link_stays_inside(const fs::path& entry, std::string_view target) const {
    // Resolves the target component by component. `where` is the folder reached so far, relative
    // to the root, starting at the link's own folder; `pending` holds the components still to
    // walk. Example: entry "a/b/l" with target "../c": where = [a, b], ".." pops it to [a], then
    // "c" is looked up as root/a/c.
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> where;
    for (const auto& part : entry.parent_path()) where.push_back(part.string());
    std::vector<std::string> pending = components(target);
    std::reverse(pending.begin(), pending.end());  // the next component at the back
    bool past_missing = false;
    int expansions = 0;
    while (!pending.empty()) {
      const std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == "..") {
        // A ".." from the root itself (where is empty) would leave the tree.
        if (past_missing || where.empty()) return false;
        where.pop_back();
        continue;
      }
      // Once a name is missing, later names are appended without being looked up, and any later
      // ".." is refused above.
      if (past_missing) {
        where.push_back(part);
        continue;
      }
      fs::path path = root_;
      for (const auto& folder : where) path /= folder;
      path /= part;
      struct stat info {};
      // A missing name switches to the unjudgeable state described above.
      if (::lstat(path.c_str(), &info) != 0) {
        past_missing = true;
        where.push_back(part);
        continue;
      }
      if (!S_ISLNK(info.st_mode)) {
        where.push_back(part);
        continue;
      }
      // The counter is shared by every expansion made while judging this one link, so a chain or a
      // loop ends after 40.
      if (++expansions > kMaxLinkExpansions) return false;
      // st_size is the length of the link's text. The buffer is one byte larger, so a read that
      // fills it shows the link changed in between, and it is refused.
      std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
      const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return false;
      text.resize(static_cast<std::size_t>(length));
      // An absolute target inside a link is refused, just like an absolute target on the entry
      // itself.
      if (text.front() == '/') return false;
      // The link's own target, relative to the folder that holds it (`where`), comes next.
      auto inner = components(text);
      // Pushed in reverse so the link's first component is walked next, relative to `where`, which
      // still names the folder holding the link because the link's own name was never appended.
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) pending.push_back(*it);
    }
    return true;
  }

  Status skip_data(std::uint64_t size, std::string_view name) {
    std::vector<char> buffer(kBlock);
    // Rounds up to whole blocks: size 1 reads 512 bytes, size 0 reads nothing.
    std::uint64_t left = (size + kBlock - 1) / kBlock * kBlock;
    while (left > 0) {
      if (!read_exact(in_, buffer.data(), kBlock)) return refused(name, "archive tronquée");
      left -= kBlock;
    }
    return ok();
  }

  Status write_file(const fs::path& target, std::uint64_t size, mode_t mode,
                    std::string_view name) {
    // Only the permission bits that make sense for a program's files: no set-id, no sticky bit.
    const mode_t permissions = (mode & 0111) ? 0755 : 0644;
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0) {
      if (errno == EEXIST) return refused(name, "fichier en double");
      return system_error(LocalOp::Create, target);
    }
    // Copies in 64 KiB chunks, reading each chunk fully before writing it.
    std::vector<char> buffer(1 << 16);
    std::uint64_t left = size;
    Status written = ok();
    while (left > 0 && written) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (!read_exact(in_, buffer.data(), chunk)) {
        written = refused(name, "archive tronquée");
        break;
      }
      std::size_t done = 0;
      while (done < chunk) {
        const ssize_t put = ::write(fd, buffer.data() + done, chunk - done);
        if (put < 0) {
          // Interrupted writes are retried; partial writes resume at `done`.
          if (errno == EINTR) continue;
          written = system_error(LocalOp::Write, target);
          break;
        }
        done += static_cast<std::size_t>(put);
      }
      left -= chunk;
    }
    // The creation mode passed to open is reduced by the umask, so fchmod sets the permissions
    // exactly.
    if (written && ::fchmod(fd, permissions) != 0) written = system_error(LocalOp::Write, target);
    // fsync runs before close, so the file's data is on disk before the folders are flushed.
    if (written && ::fsync(fd) != 0) written = system_error(LocalOp::Flush, target);
    ::close(fd);
    if (!written) return written;
    // The padding is only read after a successful write.
    if (!skip_padding(size)) return refused(name, "archive tronquée");
    return ok();
  }

  Status flush_folders() {
    // Reverse creation order, with the root last: each folder's new entries are flushed before the
    // folder that holds it.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return system_error(LocalOp::Open, *it);
      const int synced = ::fsync(fd);
      // errno is saved before close can change it.
      const int reason = errno;
      ::close(fd);
      if (synced != 0) return system_error(LocalOp::Flush, *it, reason);
    }
    return ok();
  }

  gzFile in_;
  fs::path root_;
  std::vector<fs::path> folders_;
  std::set<fs::path> files_;  // regular files unpacked so far, relative to the tree
};

}  // namespace

Status unpack_archive(const fs::path& archive, const fs::path& destination) {
  GzHandle in(gzopen(archive.c_str(), "rb"));
  // gzopen can fail without setting errno (out of memory), hence the ENOMEM fallback.
  if (!in) return system_error(LocalOp::Open, archive, errno != 0 ? errno : ENOMEM);
  // A 64 KiB zlib buffer; it must be set before the first read.
  gzbuffer(in.get(), 1 << 16);
  // The Unpacker only borrows the stream; `in` closes it when this returns.
  return Unpacker(in.get(), destination).run();
}

}  // namespace ombrix::update
