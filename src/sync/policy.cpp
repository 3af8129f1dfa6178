#include "sync/policy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/log.hpp"
#include "files/durable_write.hpp"
#include "files/file_io.hpp"
#include "text/utf8.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kIgnoredNames = {
    ".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db", "desktop.ini"};
constexpr std::array<std::string_view, 3> kIgnoredPrefixes = {"._", "~$", ".~lock."};
constexpr std::string_view kOwnPrefix = ".ombrix";
constexpr std::string_view kForbiddenLabelCharacters = "/\\:*?\"<>|";

// Upper bound on the sequence numbers tried for one conflict copy.
constexpr unsigned kMaxConflictSequence = 10000;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A drive entry's name usable as one local file name.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

bool is_ignored(std::string_view name) {
  if (name.size() >= kOwnPrefix.size() && name.substr(0, kOwnPrefix.size()) == kOwnPrefix) {
    return true;
  }
  if (name.size() >= kPartSuffix.size() &&
      name.substr(name.size() - kPartSuffix.size()) == kPartSuffix) {
    return true;
  }
  for (std::string_view ignored : kIgnoredNames) {
    if (equal_ignoring_ascii_case(name, ignored)) return true;
  }
  for (std::string_view prefix : kIgnoredPrefixes) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Result<fs::path> local_path_of(const fs::path& root, std::string_view zone, std::string_view path) {
  // A plain prefix test would let the zone "/Famille" claim "/Familles/x": the zone must be
  // followed by a separator, or be the whole path.
  const bool inside = path.substr(0, zone.size()) == zone &&
                      (path.size() == zone.size() || path[zone.size()] == '/' ||
                       (!zone.empty() && zone.back() == '/'));
  if (!inside) return AppError::protocol(fmt::format("chemin hors de « {} » : {}", zone, path));

  fs::path local = root;
  std::string_view rest = path.substr(zone.size());
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
      return AppError::protocol(fmt::format("chemin distant invalide : {}", path));
    }
    local /= fs::path(std::string(piece));
  }
  return local;
}

std::string owner_fingerprint(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length < 8) {
    // SHA-256 is always available in libcrypto; a failure here means a broken installation.
    std::fputs("ombrix: SHA-256 unavailable\n", stderr);
    std::abort();
  }
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> owner_marker_text(const Owner& owner) {
  auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  try {
    return fmt::format(
        "{{\n  \"user\": {},\n  \"host\": {},\n  \"zone\": {},\n  \"credential\": {}\n}}",
        quoted(owner.user), quoted(owner.host), quoted(owner.zone), quoted(owner.credential));
  } catch (const nlohmann::json::exception& error) {
    return AppError::other(fmt::format("marqueur de propriétaire : {}", error.what()));
  }
}

std::optional<Owner> read_owner(const fs::path& root, files::LocalFs& local) {
  auto text = files::read_whole_file(local, root / kOwnerMarkerName);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  Owner owner;
  const std::pair<const char*, std::string*> members[] = {{"user", &owner.user},
                                                          {"host", &owner.host},
                                                          {"zone", &owner.zone},
                                                          {"credential", &owner.credential}};
  for (const auto& [key, target] : members) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  return owner;
}

bool same_account(const Owner& a, const Owner& b) {
  return a.user == b.user && a.host == b.host && a.zone == b.zone;
}

Status check_owner(const fs::path& root, const Owner& expected, files::LocalFs& local) {
  if (auto found = read_owner(root, local)) {
    if (*found == expected) return ok();
    // A new device token of the same account (this computer paired again): the mirror is the
    // same, only the marker's fingerprint is out of date.
    if (same_account(*found, expected)) {
      log::info(log::kSync, "{} : nouveau jeton du même compte — marque de propriétaire réécrite",
                (root / kOwnerMarkerName).string());
      return write_owner(root, expected, local);
    }
    return AppError::wrong_owner(fmt::format(
        "Ce dossier tient le miroir d'un autre compte ({} · {}). Rien n'a été envoyé ni supprimé. "
        "Pour le reprendre pour ce compte-ci, cliquez « Changer de dossier… » et re-choisissez-le.",
        found->user, found->zone));
  }
  return write_owner(root, expected, local);
}

bool has_owner_marker(const fs::path& root, files::LocalFs& local) {
  // A look that fails does not show a marker: the pass stops rather than take the folder.
  const Result<std::optional<struct stat>> info = local.lstat(root / kOwnerMarkerName);
  return info && *info;
}

Status write_owner(const fs::path& root, const Owner& expected, files::LocalFs& local) {
  auto content = owner_marker_text(expected);
  if (!content) return content.error();
  const fs::path marker = root / kOwnerMarkerName;
  // A link in the marker's place is not ours to replace (the rename would not follow it, but the
  // user or a tool put it there): the folder is refused as with any marker that cannot be written.
  const Result<std::optional<struct stat>> existing = local.lstat(marker);
  if (existing && *existing && S_ISLNK((*existing)->st_mode)) {
    return AppError::local(ELOOP, LocalOp::Write, marker.string());
  }
  return files::write_file_atomically(marker, *content, 0666, local);
}

std::string conflict_label(std::string_view device_name) {
  std::string replaced(device_name);
  for (char& c : replaced) {
    if (kForbiddenLabelCharacters.find(c) != std::string_view::npos) c = '-';
  }
  const std::string_view trimmed = text::trim_white_space(replaced);
  return trimmed.empty() ? std::string("poste") : std::string(trimmed);
}

std::string conflict_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::tzset();
  if (::localtime_r(&seconds, &local) == nullptr) return "0000-00-00 00h00";
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %Hh%M", &local);
  return std::string(buffer, length);
}

std::string conflict_copy_name(std::string_view name, std::string_view label,
                               std::string_view stamp, unsigned sequence) {
  const std::string suffix = sequence >= 2 ? fmt::format(" {}", sequence) : std::string();
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    return fmt::format("{} (conflit {} {}{}){}", name.substr(0, dot), label, stamp, suffix,
                       name.substr(dot));
  }
  return fmt::format("{} (conflit {} {}{})", name, label, stamp, suffix);
}

namespace {

// "YYYY-MM-DD HHhMM" with its fields in range; the fields in `out` (tm_isdst left to mktime).
bool read_stamp(std::string_view stamp, std::tm& out) {
  static constexpr std::string_view kShape = "0000-00-00 00h00";
  if (stamp.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == '0' ? !digit : stamp[i] != kShape[i]) return false;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (stamp[i] - '0');
    return value;
  };
  out = std::tm{};
  out.tm_year = number(0, 4) - 1900;
  out.tm_mon = number(5, 2) - 1;
  out.tm_mday = number(8, 2);
  out.tm_hour = number(11, 2);
  out.tm_min = number(14, 2);
  out.tm_isdst = -1;
  return out.tm_mon >= 0 && out.tm_mon <= 11 && out.tm_mday >= 1 && out.tm_mday <= 31 &&
         out.tm_hour <= 23 && out.tm_min <= 59;
}

// The label, stamp and sequence of the text between " (conflit " and its ")":
// "{label} {stamp}" or "{label} {stamp} {sequence}".
std::optional<ConflictCopyName> read_marker(std::string_view inside) {
  constexpr std::size_t kStampSize = 16;
  const auto with_stamp_at_end = [&](std::string_view text,
                                     unsigned sequence) -> std::optional<ConflictCopyName> {
    if (text.size() < kStampSize + 2) return std::nullopt;
    const std::string_view stamp = text.substr(text.size() - kStampSize);
    std::tm fields{};
    if (!read_stamp(stamp, fields) || text[text.size() - kStampSize - 1] != ' ')
      return std::nullopt;
    return ConflictCopyName{{},
                            std::string(text.substr(0, text.size() - kStampSize - 1)),
                            std::string(stamp),
                            sequence};
  };
  if (auto plain = with_stamp_at_end(inside, 1)) return plain;
  const std::size_t space = inside.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view digits = inside.substr(space + 1);
  if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
  unsigned sequence = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    sequence = sequence * 10 + static_cast<unsigned>(c - '0');
  }
  if (sequence < 2) return std::nullopt;
  return with_stamp_at_end(inside.substr(0, space), sequence);
}

}  // namespace

std::optional<ConflictCopyName> parse_conflict_copy_name(std::string_view name) {
  static constexpr std::string_view kMarker = " (conflit ";
  // From the last marker back; each ")" after it may close it (an extension may hold one too).
  for (std::size_t open = name.rfind(kMarker); open != std::string_view::npos && open > 0;
       open = name.rfind(kMarker, open - 1)) {
    const std::size_t from = open + kMarker.size();
    for (std::size_t close = name.find(')', from); close != std::string_view::npos;
         close = name.find(')', close + 1)) {
      std::optional<ConflictCopyName> read = read_marker(name.substr(from, close - from));
      if (!read) continue;
      read->original = std::string(name.substr(0, open)) + std::string(name.substr(close + 1));
      // Only a name conflict_copy_name would have formed: the extension rule decides where the
      // marker goes, and a label is never blank nor padded.
      if (read->label.empty() || conflict_label(read->label) != read->label) continue;
      if (conflict_copy_name(read->original, read->label, read->stamp, read->sequence) == name)
        return read;
    }
  }
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> conflict_stamp_time(std::string_view stamp) {
  std::tm fields{};
  if (!read_stamp(stamp, fields)) return std::nullopt;
  ::tzset();
  const std::time_t seconds = std::mktime(&fields);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

Result<std::string> make_conflict_copy(std::string_view device_label, const fs::path& local_path,
                                       std::string_view entry_name, std::string_view entry_path,
                                       std::chrono::system_clock::time_point now,
                                       OwnWrites* own_writes, files::LocalFs& local) {
  const std::string stamp = conflict_stamp(now);
  const std::string label = conflict_label(device_label);
  // The name comes from the drive; one that could point elsewhere is not used as a file name.
  const std::string name =
      is_plain_component(entry_name) ? std::string(entry_name) : local_path.filename().string();
  const auto set_aside_failed = [&](int error) {
    return AppError::local(error, LocalOp::Rename, local_path.string());
  };

  // Several conflicts on the same file in one minute give the same name: every earlier copy is
  // kept, and the next free sequence number is taken instead.
  for (unsigned sequence = 1; sequence <= kMaxConflictSequence; ++sequence) {
    const std::string copy_name = conflict_copy_name(name, label, stamp, sequence);
    const fs::path copy_path = local_path.parent_path() / copy_name;
    if (own_writes != nullptr) own_writes->expect(copy_path);
    const Status renamed = local.rename_no_replace(local_path, copy_path);
    if (own_writes != nullptr) own_writes->record(copy_path);
    if (!renamed && renamed.error().error_number() == EEXIST) continue;
    if (!renamed) return set_aside_failed(renamed.error().error_number());
    const std::size_t slash = entry_path.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : entry_path.substr(0, slash);
    return fmt::format("{}/{}", parent, copy_name);
  }
  return set_aside_failed(EEXIST);
}

Result<std::string> make_conflict_copy(std::string_view device_label, const fs::path& local_path,
                                       const webdav::RemoteEntry& entry,
                                       std::chrono::system_clock::time_point now,
                                       OwnWrites* own_writes, files::LocalFs& local) {
  return make_conflict_copy(device_label, local_path, entry.name, entry.path, now, own_writes,
                            local);
}

}  // namespace ombrix::sync
