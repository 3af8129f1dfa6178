// Bandwidth limits of file transfers: a token bucket per direction that every transfer of the
// process draws on, so that a limit caps the sum of the transfers running at once, not each
// connection. The application owns one TransferLimits (AppState) and hands it to the clients
// that move files; the sync-option command changes its rates while transfers run.
//
// Threads: every member function may be called from any thread at once. The bucket's lock is held
// only to read or book the budget; a caller that must wait sleeps on a condition variable (which
// releases the lock), woken early by a rate change or its stop token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ombrix::webdav {

// A budget of bytes per second shared by its callers, or no limit at all.
//
// Each caller books the bytes it is about to move (or has just received) and waits until the
// budget covers them: bookings are served in the order they were made, so N transfers drawing at
// once share the rate about evenly and together never exceed it (beyond a burst of a tenth of a
// second's worth after a pause). Booked bytes are never given back: a transfer stopped while it
// waits leaves its booking to be paid by the next callers.
class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts without a limit. The clock (the steady clock when empty) measures how much budget has
  // accrued; tests move it by hand. Waiting always uses the real steady clock.
  explicit TokenBucket(Clock clock = {});
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Bytes per second, at least 1; none: no limit. Takes effect at once: callers waiting are woken
  // and wait again at the new rate (or go at once when the limit is lifted).
  void set_rate(std::optional<std::uint64_t> bytes_per_second);
  std::optional<std::uint64_t> rate() const;

  // A place in the queue of the bytes booked so far.
  struct Booking {
    double ticket = 0;
  };
  // Books `bytes` at the end of the queue. Under no limit the booking is free.
  Booking book(std::uint64_t bytes);
  // How long from now until the budget covers a booking: zero once it does (or under no limit).
  std::chrono::nanoseconds delay(const Booking& booking);

  // Books `bytes` and waits until the budget covers them. False when `stop` was requested first
  // (the booking stays).
  bool take(std::uint64_t bytes, const std::stop_token& stop);

  // How many bytes to move in one go at the current rate: about a tenth of a second's worth,
  // between 1 KiB and `max` (`max` under no limit), so that a wait is short and a new rate or a
  // stop is felt quickly.
  std::size_t slice(std::size_t max) const;

  // Every byte booked since construction, limited or not.
  std::uint64_t drawn() const;

 private:
  std::chrono::steady_clock::time_point now() const;
  // Adds the budget accrued since the last refill, keeping at most a burst ahead of the bookings.
  // Called with mutex_ held.
  void refill(std::chrono::steady_clock::time_point now);

  const Clock clock_;  // constant after construction

  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable_any changed_;
  std::optional<std::uint64_t> rate_;
  double allowed_ = 0;  // bytes the budget has granted since construction
  double booked_ = 0;   // bytes booked since construction while limited
  std::chrono::steady_clock::time_point refilled_;
  std::uint64_t drawn_ = 0;
  std::uint64_t generation_ = 0;  // bumped by each rate change, to wake waiters
};

// The budgets of file bodies: downloads draw on `download` as their bytes arrive, uploads on
// `upload` before their bytes are sent. Listings and other requests draw on neither.
struct TransferLimits {
  TokenBucket download;
  TokenBucket upload;

  // Sets both rates from limits in KiB/s (none: no limit).
  void set(std::optional<int> download_kibps, std::optional<int> upload_kibps);
};

}  // namespace ombrix::webdav
