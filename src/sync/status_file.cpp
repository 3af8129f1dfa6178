/*
 * Keeps the sync status in a JSON file beside the state database so it can be read back later.
 * Saving writes a temporary file and renames it over the target, so a reader finds either the old
 * file or the new one whole. Loading returns none, not an error, for a missing, oversized,
 * unparsable or unknown-phase file.
 */
#include "sync/status_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_io.hpp"

namespace ombrix::sync {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxStatusFileBytes = 64 * 1024;

// The inverse of to_string: it tries each of the four phases and returns none for any other text.
std::optional<Phase> phase_from(const std::string& text) {
  for (const Phase phase : {Phase::Disabled, Phase::Idle, Phase::Syncing, Phase::Error})
    if (to_string(phase) == text) return phase;
  return std::nullopt;
}

}  // namespace

std::filesystem::path status_file_for(const std::filesystem::path& database_file) {
  auto file = database_file;
  // The suffix is appended to the full name, so "sync.db" becomes "sync.db.status.json".
  file += ".status.json";
  return file;
}

Status save_status_file(const std::filesystem::path& file, const SyncStatus& status) {
  auto temporary = file;
  temporary += ".tmp";
  const std::string bytes = to_json(status).dump();
  const auto failed = [](const std::filesystem::path& path, int error) {
    return AppError::other(
        fmt::format("écriture de {} : {}", path.string(), files::errno_text(error)));
  };
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(temporary, errno);
  int error = files::write_all(fd, bytes);
  // A close error is kept only when the write succeeded, so the first failure is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failed(file, error);
  }
  return ok();
}

std::optional<SyncStatus> load_status_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // The size is checked before reading and again after, because the file can grow in between.
  if (ec || size > kMaxStatusFileBytes) return std::nullopt;
  const std::optional<std::string> text = files::read_whole_file(file);
  if (!text || text->size() > kMaxStatusFileBytes) return std::nullopt;
  const Json json = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto phase = json.find("phase");
  const auto message = json.find("message");
  const auto last_sync = json.find("lastSync");
  if (phase == json.end() || !phase->is_string()) return std::nullopt;
  SyncStatus status;
  const std::optional<Phase> parsed = phase_from(phase->get<std::string>());
  if (!parsed) return std::nullopt;
  status.phase = *parsed;
  // message and lastSync are optional: a missing or wrongly typed value stays empty instead of
  // rejecting the file.
  if (message != json.end() && message->is_string()) status.message = message->get<std::string>();
  if (last_sync != json.end() && last_sync->is_number_integer())
    status.last_sync = last_sync->get<std::int64_t>();
  return status;
}

}  // namespace ombrix::sync
