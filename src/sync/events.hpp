// What a sync pass tells the page while it runs: activity records (one per completed action) and
// progress records (transfers), handed to a `SyncSink`. The driver creates one sink and shares it
// with the pass through a shared_ptr. Sinks are called from the pass's thread and must not block;
// EventSyncSink is safe from any thread as long as its EventSink is.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/events.hpp"
#include "sync/coalescer.hpp"

namespace ombrix::sync {

inline constexpr std::string_view kStatusEvent = "sync:status";
inline constexpr std::string_view kActivityEvent = "sync:activity";
inline constexpr std::string_view kProgressEvent = "sync:progress";
inline constexpr std::string_view kPassEvent = "sync:pass";

// Seconds since the Unix epoch. Injected where a test needs to set the time.
using Clock = std::function<std::int64_t()>;
// The system clock in whole seconds, 0 when it reads before the epoch.
std::int64_t unix_now();

// Failed: an item the pass could not sync (it is tried again at the next pass).
enum class ActivityKind { Downloaded, Uploaded, Moved, Folder, Removed, Pushed, Conflict, Failed };
// "downloaded", "uploaded", "moved", "folder", "removed", "pushed", "conflict", "failed".
std::string_view to_string(ActivityKind kind);

struct Activity {
  ActivityKind kind = ActivityKind::Downloaded;
  std::string name;  // the path's last component
  std::string path;  // drive path of the item (for a conflict, the file's own path)
  std::int64_t at = 0;

  bool operator==(const Activity&) const = default;
};

enum class Direction { Down, Up };
std::string_view to_string(Direction direction);

struct Progress {
  std::string name;
  Direction direction = Direction::Down;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;

  bool operator==(const Progress&) const = default;
};

// {"kind", "name", "path", "at"} and {"name", "direction", "done", "total"}, in that order.
nlohmann::ordered_json to_json(const Activity& activity);
nlohmann::ordered_json to_json(const Progress& progress);

// The text after the last "/" of a path (the whole text when there is none).
std::string_view last_component(std::string_view path);

// Receives the records of a pass. Implementations return at once.
class SyncSink {
 public:
  virtual ~SyncSink() = default;
  virtual void on_activity(const Activity& activity) = 0;
  virtual void on_progress(const Progress& progress) = 0;
};

// Receives nothing: for a pass given no sink, and for work whose bytes are counted elsewhere.
class NullSink final : public SyncSink {
 public:
  void on_activity(const Activity&) override {}
  void on_progress(const Progress&) override {}
};

// The application's sink: each record becomes the event "sync:activity" or "sync:progress".
// Progress is coalesced per file (name and direction): at most one record per kProgressInterval,
// the first and the last (done reaching the total) always, so that a fast transfer cannot flood
// a listener's bounded queue and push a status out of it. A failure to send is ignored. The
// EventSink must outlive this object; safe from several transfers at once.
class EventSyncSink final : public SyncSink {
 public:
  explicit EventSyncSink(platform::EventSink& events, SteadyClock clock = {})
      : events_(events), progress_gate_(kProgressInterval, std::move(clock)) {}
  void on_activity(const Activity& activity) override;
  void on_progress(const Progress& progress) override;

 private:
  platform::EventSink& events_;
  Coalescer progress_gate_;
};

// Builds the activity record of `path` (its name, the clock's time) and hands it to the sink.
void emit_activity(SyncSink& sink, ActivityKind kind, std::string_view path,
                   const Clock& clock = unix_now);

}  // namespace ombrix::sync
