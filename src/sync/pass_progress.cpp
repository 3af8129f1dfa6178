/*
 * Implements the pass's progress counter. Each change (plan, start, bytes moved, finish, end)
 * updates the counts under mutex_, copies them with a new sequence number, then publishes outside
 * that lock. Publishing takes publish_mutex_, drops copies older than the last one sent, and lets
 * the coalescing gate thin out close changes; the plan and the end are passed as final. flush
 * sends the latest counts when coalescing held a change back, and snapshot reads the counts, none
 * before the plan.
 */
#include "sync/pass_progress.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "sync/events.hpp"

namespace ombrix::sync {
namespace {

// The single key the gate coalesces under, so every change of a pass shares one interval.
const std::string kGateKey = "pass";

}  // namespace

nlohmann::ordered_json to_json(const PassCounts& counts) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["filesTotal"] = counts.files_total;
  json["filesDone"] = counts.files_done;
  json["bytesTotal"] = counts.bytes_total;
  json["bytesDone"] = counts.bytes_done;
  json["current"] =
      counts.current ? nlohmann::ordered_json(*counts.current) : nlohmann::ordered_json(nullptr);
  json["running"] = counts.running;
  return json;
}

void publish_pass_counts(platform::EventSink& events, const PassCounts& counts) {
  try {
    // A failed emit is only logged at debug level, so sending progress never interrupts the pass.
    events.emit(kPassEvent, to_json(counts));
  } catch (...) {
    log::debug(log::kSync, "événement {} non envoyé", kPassEvent);
  }
}

PassProgress::PassProgress(Publish publish, SteadyClock clock)
    : publish_(std::move(publish)), gate_(kProgressInterval, std::move(clock)) {}

void PassProgress::planned(std::uint64_t files, std::uint64_t bytes) {
  PassCounts counts;
  std::uint64_t sequence = 0;
  {
    std::scoped_lock lock(mutex_);
    planned_ = true;
    counts_.files_total = files;
    counts_.bytes_total = bytes;
    counts = counts_locked();
    sequence = ++sequence_;
  }
  publish(counts, sequence, /*final=*/true);
}

void PassProgress::started(const std::string& path, std::uint64_t bytes) {
  PassCounts counts;
  std::uint64_t sequence = 0;
  {
    std::scoped_lock lock(mutex_);
    // Starting a path again resets its counted bytes to zero and moves it to the end of the order,
    // making it the newest.
    running_[path] = Running{bytes, 0};
    std::erase(started_order_, path);
    started_order_.push_back(path);
    counts = counts_locked();
    sequence = ++sequence_;
  }
  publish(counts, sequence, false);
}

void PassProgress::moved(const std::string& path, std::uint64_t bytes) {
  PassCounts counts;
  std::uint64_t sequence = 0;
  {
    std::scoped_lock lock(mutex_);
    auto it = running_.find(path);
    // Bytes reported for a path that was not started, or has already finished, are ignored and
    // publish nothing.
    if (it == running_.end()) return;
    // A transfer may move more than planned (a file that grew, a fallback upload): the action
    // never counts for more than its share, so the total is never passed.
    const std::uint64_t room = it->second.planned - it->second.counted;
    // For example, with 100 bytes planned and 90 already counted, a report of 30 bytes counts only
    // 10.
    const std::uint64_t counted = std::min(bytes, room);
    it->second.counted += counted;
    counts_.bytes_done += counted;
    counts = counts_locked();
    sequence = ++sequence_;
  }
  publish(counts, sequence, false);
}

void PassProgress::finished(const std::string& path) {
  PassCounts counts;
  std::uint64_t sequence = 0;
  {
    std::scoped_lock lock(mutex_);
    auto it = running_.find(path);
    if (it != running_.end()) {
      // Planned bytes the transfers never reported are added now, so a finished action counts its
      // full share: 100 planned and 60 counted adds 40.
      counts_.bytes_done += it->second.planned - it->second.counted;
      running_.erase(it);
    }
    std::erase(started_order_, path);
    // files_done rises even for a path that was never started.
    ++counts_.files_done;
    counts = counts_locked();
    sequence = ++sequence_;
  }
  publish(counts, sequence, false);
}

void PassProgress::ended() {
  PassCounts counts;
  std::uint64_t sequence = 0;
  {
    std::scoped_lock lock(mutex_);
    // Before the plan nothing has been published, so the end sends nothing either.
    if (!planned_) return;
    running_.clear();
    started_order_.clear();
    counts = counts_locked();
    sequence = ++sequence_;
  }
  publish(counts, sequence, /*final=*/true);
}

bool PassProgress::flush() {
  if (!publish_) return false;
  PassCounts counts;
  std::uint64_t sequence = 0;
  {
    std::scoped_lock lock(mutex_);
    if (!planned_) return false;
    counts = counts_locked();
    // The sequence is read, not advanced, because flush resends the latest change rather than
    // making a new one.
    sequence = sequence_;
  }
  std::scoped_lock lock(publish_mutex_);
  // The latest change has already gone out, so nothing is pending.
  if (sequence <= published_) return false;
  // The interval has not passed yet, so true tells the caller to try again later.
  if (!gate_.admit(kGateKey, false)) return true;
  published_ = sequence;
  publish_(counts);
  return false;
}

std::optional<PassCounts> PassProgress::snapshot() const {
  std::scoped_lock lock(mutex_);
  if (!planned_) return std::nullopt;
  return counts_locked();
}

PassCounts PassProgress::counts_locked() const {
  PassCounts counts = counts_;
  // The oldest action still running: with several at once, the line does not flicker between
  // them at each start.
  if (!started_order_.empty()) counts.current = started_order_.front();
  counts.running = running_.size();
  return counts;
}

void PassProgress::publish(const PassCounts& counts, std::uint64_t sequence, bool final) {
  if (!publish_) return;
  // Threads that changed the counts one after the other may get here in the other order: the
  // counts never go back to what an older change saw.
  std::scoped_lock lock(publish_mutex_);
  if (sequence < published_) return;
  if (!gate_.admit(kGateKey, final)) return;
  published_ = sequence;
  publish_(counts);
}

}  // namespace ombrix::sync
