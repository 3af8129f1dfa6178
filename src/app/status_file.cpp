/*
 * Persists a space's sync status as JSON beside its database and reads it back leniently. Saving
 * writes atomically with mode 0600. Loading rejects the whole file only when it is unreadable,
 * oversized, not an object or lacks a known phase, and skips any other field or failed item of the
 * wrong type.
 */
#include "app/status_file.hpp"

#include "files/durable_write.hpp"

namespace ombrix::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxStatusFileBytes = 64 * 1024;

// Matches the text against the string of each of the four phases; unknown text gives none, which
// rejects the whole file.
std::optional<Phase> phase_from(const std::string& text) {
  for (const Phase phase : {Phase::Disabled, Phase::Idle, Phase::Syncing, Phase::Error})
    if (to_string(phase) == text) return phase;
  return std::nullopt;
}

}  // namespace

// Appends to the file name rather than replacing its extension: "state.db" gives
// "state.db.status.json".
std::filesystem::path status_file_for(const std::filesystem::path& database_file) {
  auto file = database_file;
  file += ".status.json";
  return file;
}

Status save_status_file(const std::filesystem::path& file, const SyncStatus& status,
                        files::LocalFs& local) {
  return files::write_file_atomically(file, to_json(status).dump(), 0600, local);
}

std::optional<SyncStatus> load_status_file(const std::filesystem::path& file,
                                           files::LocalFs& local) {
  const std::optional<std::string> text = files::read_whole_file(local, file, kMaxStatusFileBytes);
  if (!text) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, which the object check
  // below rejects.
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
  if (message != json.end() && message->is_string()) status.message = message->get<std::string>();
  // A lastSync that is not an integer, such as a float, leaves last_sync at its default.
  if (last_sync != json.end() && last_sync->is_number_integer())
    status.last_sync = last_sync->get<std::int64_t>();
  const auto detail = json.find("detail");
  if (detail != json.end() && detail->is_string()) status.detail = detail->get<std::string>();
  const auto items = json.find("failedItems");
  if (items != json.end() && items->is_array()) {
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      const auto path = item.find("path");
      const auto reason = item.find("message");
      const auto at = item.find("at");
      // A failed item missing its path, message or integer time is skipped while the others are
      // kept.
      if (path == item.end() || !path->is_string() || reason == item.end() ||
          !reason->is_string() || at == item.end() || !at->is_number_integer())
        continue;
      FailedItem failed{
          path->get<std::string>(), reason->get<std::string>(), {}, at->get<std::int64_t>()};
      const auto item_detail = item.find("detail");
      if (item_detail != item.end() && item_detail->is_string())
        failed.detail = item_detail->get<std::string>();
      status.failed_items.push_back(std::move(failed));
    }
  }
  if (const auto code = json.find("code"); code != json.end() && code->is_string())
    status.code = code->get<std::string>();
  return status;
}

}  // namespace ombrix::app
