// How far the running pass is: files and bytes done of what it planned, and the file being worked
// on. The driver makes one per pass and keeps it where `get_pass_progress` can read it; the pass
// feeds it as each file action starts and finishes and as transfers move bytes. Every member is
// safe from any thread, so actions running side by side count correctly: each action reports
// under its own path, and its bytes never count for more than it planned.
//
// Published as the event "sync:pass" through the given function, coalesced to at most one record
// per kProgressInterval; the plan and the end of the pass always go out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/events.hpp"
#include "sync/coalescer.hpp"

namespace ombrix::sync {

struct PassCounts {
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::optional<std::string> current;  // the drive path being worked on
  // How many file actions are under way at once: with more than one, `current` is only the
  // oldest of them, and the page speaks of the pass as a whole rather than of one file.
  std::uint64_t running = 0;

  bool operator==(const PassCounts&) const = default;
};

// {"filesTotal", "filesDone", "bytesTotal", "bytesDone", "current", "running"}, current null
// when none.
nlohmann::ordered_json to_json(const PassCounts& counts);

// Sends the counts as "sync:pass". A failure to send is ignored.
void publish_pass_counts(platform::EventSink& events, const PassCounts& counts);

class PassProgress {
 public:
  using Publish = std::function<void(const PassCounts&)>;
  // `publish` may be empty (nothing is sent); it is called outside the progress lock, from the
  // thread that made the change, one call at a time and never with counts older than the last
  // sent, and must not block.
  explicit PassProgress(Publish publish = {}, SteadyClock clock = {});

  // The pass has planned `files` file actions moving `bytes` bytes in all. Always published.
  void planned(std::uint64_t files, std::uint64_t bytes);
  // A file action begins; `bytes` is what it plans to move (its share of the plan's bytes).
  void started(const std::string& path, std::uint64_t bytes);
  // A transfer of that action moved `bytes` more bytes.
  void moved(const std::string& path, std::uint64_t bytes);
  // The action is over, whatever its outcome: all its planned bytes count as done.
  void finished(const std::string& path);
  // The pass is over: the last counts go out, with no current file. Only once planned.
  void ended();

  // Sends the counts as they stand if a change has not gone out (the coalescing drops changes
  // that come close together, and the last of a burst would otherwise wait for the next change,
  // which a stalled transfer may not make for long). True while such a change is still unsent
  // because the interval has not passed: call again after kProgressInterval.
  bool flush();

  // The counts now; none before the plan.
  std::optional<PassCounts> snapshot() const;

 private:
  struct Running {
    std::uint64_t planned = 0;
    std::uint64_t counted = 0;
  };
  // With mutex_ held: the counts as they stand.
  PassCounts counts_locked() const;
  // `sequence` orders the changes: counts older than those last sent are dropped.
  void publish(const PassCounts& counts, std::uint64_t sequence, bool final);

  const Publish publish_;
  Coalescer gate_;

  mutable std::mutex mutex_;  // guards everything below
  bool planned_ = false;
  PassCounts counts_;
  std::map<std::string, Running> running_;
  std::vector<std::string> started_order_;  // running paths, oldest first
  std::uint64_t sequence_ = 0;              // the number of the last change

  std::mutex publish_mutex_;     // held while counts are sent; guards published_
  std::uint64_t published_ = 0;  // the change whose counts were sent last
};

}  // namespace ombrix::sync
