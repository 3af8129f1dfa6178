#include "webdav/request_pace.hpp"

#include <algorithm>
#include <cctype>

#include "webdav/propfind.hpp"

namespace ombrix::webdav {
namespace {

using std::chrono::microseconds;

// Differences of answer times below this are noise (a loopback drive answers in well under a
// millisecond, and a millisecond more is not a drive under strain).
constexpr microseconds kGrain{2000};

// A round whose answers come back faster than this is not waiting on the way to the drive: its
// time goes to work at both ends (loopback, a fast local network), which more requests in
// flight do not shorten on a machine of a few cores. The pace widens only for a drive whose best
// round took at least this long.
constexpr microseconds kNear{5000};

// True when `time` is beyond `ratio` times `best`, give or take the grain.
bool beyond(microseconds time, microseconds best, double ratio) {
  return static_cast<double>(time.count()) >
         static_cast<double>(best.count()) * ratio + static_cast<double>(kGrain.count());
}

}  // namespace

std::size_t pace_ceiling(std::size_t request_ceiling, bool multiplexed) {
  const std::size_t ceiling = std::max<std::size_t>(request_ceiling, 1);
  // Over HTTP/2 the requests share one connection: only the setting bounds them.
  if (multiplexed) return ceiling;
  return std::min(ceiling, kHttp1Connections);
}

PaceRules::PaceRules(std::size_t start, std::size_t ceiling)
    : start_(std::max<std::size_t>(start, 1)),
      ceiling_(std::max(ceiling, start_)),
      width_(start_) {}

void PaceRules::answered(microseconds took) {
  if (cut_from_) ++since_cut_;
  round_.push_back(took);
  if (round_.size() < width_) return;
  const auto middle = round_.begin() + static_cast<std::ptrdiff_t>(round_.size() / 2);
  std::nth_element(round_.begin(), middle, round_.end());
  const microseconds time = *middle;
  round_.clear();
  if (!best_) {
    // The first round is the yardstick for the next ones.
    best_ = time;
    return;
  }
  if (!beyond(time, *best_, kFlat)) {
    if (std::min(*best_, time) >= kNear) width_ = std::min(ceiling_, width_ + 1);
  } else if (beyond(time, *best_, kRise)) {
    // The drive slows down under the load: ease off, but never below where the pass started
    // (a width the drive itself asked to lower stays as it is).
    width_ = std::max(std::min(width_, start_), width_ * 3 / 4);
  }
  best_ = std::min(*best_, time);
}

void PaceRules::refused() {
  if (cut_from_ && since_cut_ < *cut_from_) {
    // Sent before the last halving: the same burst of refusals.
    ++since_cut_;
    return;
  }
  cut_from_ = width_;
  since_cut_ = 0;
  width_ = std::max<std::size_t>(width_ / 2, 1);
  round_.clear();
}

bool RequestPace::enter(std::stop_token stop) {
  const bool lift = lifts_ && !lifted_.load() && lifts_();
  std::unique_lock lock(mutex_);
  if (lift && !lifted_.exchange(true)) rules_.lift(most_);
  ++waiting_;
  const bool room = room_.wait(lock, stop, [&] { return in_flight_ < rules_.width(); });
  --waiting_;
  if (!room) return false;
  ++in_flight_;
  return true;
}

void RequestPace::leave(std::optional<microseconds> took, bool refused) {
  {
    std::scoped_lock lock(mutex_);
    --in_flight_;
    if (refused) {
      rules_.refused();
    } else if (took) {
      rules_.answered(*took);
    }
  }
  room_.notify_all();
}

std::size_t RequestPace::width() const {
  std::scoped_lock lock(mutex_);
  return rules_.width();
}

std::size_t RequestPace::ceiling() const {
  std::scoped_lock lock(mutex_);
  return rules_.ceiling();
}

std::size_t RequestPace::in_flight() const {
  std::scoped_lock lock(mutex_);
  return in_flight_;
}

std::size_t RequestPace::waiting() const {
  std::scoped_lock lock(mutex_);
  return waiting_;
}

std::chrono::milliseconds refusal_wait(std::optional<std::string_view> retry_after, int refusals,
                                       std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const milliseconds longest = kLongestRefusalWait;
  if (retry_after) {
    std::string_view text = *retry_after;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      // Past a few digits the wait is longer than the cap anyway.
      if (text.size() > 6) return longest;
      return std::min(longest, milliseconds(seconds(std::stoll(std::string(text)))));
    }
    if (const std::optional<std::int64_t> at = parse_http_date(text)) {
      const auto until = std::chrono::system_clock::time_point(seconds(*at));
      if (until <= now) return milliseconds(0);
      return std::min(longest, std::chrono::duration_cast<milliseconds>(until - now));
    }
  }
  const int doublings = std::clamp(refusals, 1, 7) - 1;
  return std::min(longest, milliseconds(seconds(1)) * (1 << doublings));
}

bool wait_unless_stopped(std::chrono::milliseconds wait, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace ombrix::webdav
