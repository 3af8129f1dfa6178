/*
 * Turns pass records into JSON and sends them as events, keeping every send failure away from the
 * pass. Progress first goes through the per-file coalescer, which may drop it. unix_now and
 * last_component supply a record's time and name.
 */
#include "sync/events.hpp"

#include <chrono>

#include "base/log.hpp"

namespace ombrix::sync {
namespace {

using Json = nlohmann::ordered_json;

// Sends one event; the page may be absent or not ready, which is not the pass's concern.
void send(platform::EventSink& events, std::string_view event, const Json& payload) noexcept {
  // Both catch clauses keep any exception inside this noexcept function, where one escaping would
  // end the process.
  try {
    events.emit(event, payload);
  } catch (const std::exception& error) {
    log::debug(log::kSync, "événement {} non envoyé : {}", event, error.what());
  } catch (...) {
    log::debug(log::kSync, "événement {} non envoyé", event);
  }
}

}  // namespace

std::int64_t unix_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 so callers always get a
  // non-negative time.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string_view to_string(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::Downloaded:
      return "downloaded";
    case ActivityKind::Uploaded:
      return "uploaded";
    case ActivityKind::Moved:
      return "moved";
    case ActivityKind::Folder:
      return "folder";
    case ActivityKind::Removed:
      return "removed";
    case ActivityKind::Pushed:
      return "pushed";
    case ActivityKind::Conflict:
      return "conflict";
    case ActivityKind::Failed:
      return "failed";
  }
  // Reached only with a value outside the enum's named members; it falls back to the first kind.
  return "downloaded";
}

std::string_view to_string(Direction direction) {
  switch (direction) {
    case Direction::Down:
      return "down";
    case Direction::Up:
      return "up";
  }
  return "down";
}

Json to_json(const Activity& activity) {
  Json json = Json::object();
  json["kind"] = to_string(activity.kind);
  json["name"] = activity.name;
  json["path"] = activity.path;
  json["at"] = activity.at;
  return json;
}

Json to_json(const Progress& progress) {
  Json json = Json::object();
  json["name"] = progress.name;
  json["direction"] = to_string(progress.direction);
  json["done"] = progress.done;
  // A missing total becomes JSON null, so the "total" key is always present.
  json["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
  return json;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "a/b/c.txt" gives "c.txt", "a/" gives an empty name, and a path with no slash comes back
  // whole.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void EventSyncSink::on_activity(const Activity& activity) {
  send(events_, kActivityEvent, to_json(activity));
}

void EventSyncSink::on_progress(const Progress& progress) {
  // last is true once done reaches total; an unknown total never counts as last.
  const bool last = progress.total && progress.done >= *progress.total;
  // A key such as "up:report.pdf" keeps the same name in each direction coalesced separately.
  const std::string key = std::string(to_string(progress.direction)) + ":" + progress.name;
  if (!progress_gate_.admit(key, last)) return;
  send(events_, kProgressEvent, to_json(progress));
}

void emit_activity(SyncSink& sink, ActivityKind kind, std::string_view path, const Clock& clock) {
  Activity activity;
  activity.kind = kind;
  activity.name = std::string(last_component(path));
  activity.path = std::string(path);
  activity.at = clock();
  sink.on_activity(activity);
}

}  // namespace ombrix::sync
