// How many drive requests one sync pass keeps in flight, and how long a request the drive refused
// with 429 or 503 waits before it is sent again.
//
// PaceRules is the arithmetic alone: fed the time each answer took to come back and each
// refusal, it says how many requests may be in flight. It starts at a given width, grows by one
// after each round of answers whose times stay flat (only for a drive far enough that answers
// take a few milliseconds: a near one is bound by work, not by waiting), shrinks by a quarter
// (never below its starting width) when they rise markedly, and halves (down to one) when the
// drive refuses a request. Plain value, one thread.
//
// RequestPace is the gate built on it, shared (std::shared_ptr) by every copy of the pass's
// WebDavClient, listings and transfers alike: a request enters before it is sent and leaves with
// its outcome. Any thread; the lock is held only to count, never across a request or a wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace ombrix::webdav {

// The most requests at once over plain HTTP/1.1: each needs a connection of its own, and a small
// server counts connections, not requests.
inline constexpr std::size_t kHttp1Connections = 8;

// The most requests a pass keeps in flight: the ceiling (the setting requestCeiling), capped at
// kHttp1Connections unless the drive multiplexes requests on one connection (HTTP/2), the only
// case where the cap is lifted.
std::size_t pace_ceiling(std::size_t request_ceiling, bool multiplexed);

class PaceRules {
 public:
  // Answer times within this ratio of the best round so far are flat.
  static constexpr double kFlat = 1.5;
  // Answer times beyond this ratio of the best round so far have risen markedly.
  static constexpr double kRise = 2.0;

  // `start` requests in flight at first (at least 1), never more than `ceiling` (raised to `start`
  // when lower).
  PaceRules(std::size_t start, std::size_t ceiling);

  std::size_t width() const { return width_; }
  std::size_t ceiling() const { return ceiling_; }
  // Raises the ceiling (never lowers it): the drive turned out to multiplex its requests.
  void lift(std::size_t ceiling) { ceiling_ = std::max(ceiling_, ceiling); }

  // An answer came back this long after its request left (the head of the answer, not its body:
  // the body's length says nothing about the drive's load). A round is `width()` answers; at its
  // end its middle time is compared with the best round's.
  void answered(std::chrono::microseconds took);
  // The drive answered 429 or 503: halve the width, at most once per round (the requests already
  // in flight when it said so are refused by the same burst).
  void refused();

 private:
  std::size_t start_;
  std::size_t ceiling_;
  std::size_t width_;
  std::vector<std::chrono::microseconds> round_;
  std::optional<std::chrono::microseconds> best_;  // the lowest middle time of a round
  // Answers since the last halving, and the width before it; none: no halving yet.
  std::size_t since_cut_ = 0;
  std::optional<std::size_t> cut_from_;
};

class RequestPace {
 public:
  RequestPace(std::size_t start, std::size_t ceiling) : rules_(start, ceiling), most_(ceiling) {}
  // A pace whose ceiling rises to `lifted` the first time `lifts()` says so, asked before a
  // request enters until it has: a first pass on a drive not yet heard from over HTTP/2 starts
  // within the HTTP/1.1 cap and lifts it as soon as the drive's first answer shows multiplexing.
  RequestPace(std::size_t start, std::size_t ceiling, std::size_t lifted,
              std::function<bool()> lifts)
      : rules_(start, ceiling), most_(std::max(ceiling, lifted)), lifts_(std::move(lifts)) {}

  // Waits until fewer than width() requests are in flight, then counts one more. False (nothing
  // counted) when `stop` is requested first.
  bool enter(std::stop_token stop);
  // The request that entered is over: its answer's head came back after `took`, or it was
  // refused (429/503), or neither (no answer, a body stream, or an answer that says nothing of
  // the pace): none.
  void leave(std::optional<std::chrono::microseconds> took, bool refused);

  std::size_t width() const;
  std::size_t ceiling() const;
  // The highest the ceiling can ever be (once lifted): how many threads may ever send through
  // this pace. Constant: read without the lock.
  std::size_t most() const { return most_; }
  std::size_t in_flight() const;
  // Threads waiting in enter().
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any room_;
  PaceRules rules_;
  std::size_t in_flight_ = 0;
  std::size_t waiting_ = 0;
  const std::size_t most_;
  // Asked outside the lock (it may take a lock of its own), and no more once it has said yes.
  const std::function<bool()> lifts_;
  std::atomic<bool> lifted_{false};
};

// The most times a request refused with 429 or 503 is sent in all, and the longest wait before
// one of them.
inline constexpr int kRefusedAttempts = 5;
inline constexpr std::chrono::seconds kLongestRefusalWait{60};

// How long to wait after the `refusals`-th refusal (1 for the first) before sending again:
// `Retry-After` as whole seconds or as an HTTP date (against `now`), else 1 s doubling with each
// refusal; never negative, never more than kLongestRefusalWait.
std::chrono::milliseconds refusal_wait(std::optional<std::string_view> retry_after, int refusals,
                                       std::chrono::system_clock::time_point now);

// Waits `wait`; false, at once, when `stop` is requested first (or already was).
bool wait_unless_stopped(std::chrono::milliseconds wait, std::stop_token stop);

}  // namespace ombrix::webdav
