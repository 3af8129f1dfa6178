#include "webdav/bandwidth.hpp"

#include <algorithm>

namespace ombrix::webdav {
namespace {

// After an idle spell the budget runs at most this far ahead of the bookings: a new transfer
// starts at once, and the average over a few seconds stays at the rate.
constexpr double kBurstSeconds = 0.1;
constexpr std::size_t kMinSlice = 1024;

double burst_of(std::uint64_t rate) { return static_cast<double>(rate) * kBurstSeconds; }

}  // namespace

TokenBucket::TokenBucket(Clock clock) : clock_(std::move(clock)), refilled_(now()) {}

std::chrono::steady_clock::time_point TokenBucket::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void TokenBucket::refill(std::chrono::steady_clock::time_point at) {
  if (rate_ && at > refilled_) {
    const double seconds = std::chrono::duration<double>(at - refilled_).count();
    allowed_ = std::min(allowed_ + seconds * static_cast<double>(*rate_),
                        std::max(allowed_, booked_ + burst_of(*rate_)));
  }
  refilled_ = std::max(refilled_, at);
}

void TokenBucket::set_rate(std::optional<std::uint64_t> bytes_per_second) {
  if (bytes_per_second) bytes_per_second = std::max<std::uint64_t>(*bytes_per_second, 1);
  {
    std::scoped_lock lock(mutex_);
    refill(now());
    if (!bytes_per_second) {
      // Lifted: every booking is covered.
      allowed_ = std::max(allowed_, booked_);
    } else if (!rate_) {
      // A new limit starts with one burst in hand.
      allowed_ = booked_ + burst_of(*bytes_per_second);
    } else {
      // A lower limit does not inherit the larger burst saved up under the previous one.
      allowed_ = std::min(allowed_, booked_ + burst_of(*bytes_per_second));
    }
    rate_ = bytes_per_second;
    ++generation_;
  }
  changed_.notify_all();
}

std::optional<std::uint64_t> TokenBucket::rate() const {
  std::scoped_lock lock(mutex_);
  return rate_;
}

TokenBucket::Booking TokenBucket::book(std::uint64_t bytes) {
  std::scoped_lock lock(mutex_);
  drawn_ += bytes;
  if (!rate_) return Booking{booked_};
  refill(now());
  booked_ += static_cast<double>(bytes);
  return Booking{booked_};
}

std::chrono::nanoseconds TokenBucket::delay(const Booking& booking) {
  std::scoped_lock lock(mutex_);
  if (!rate_) return std::chrono::nanoseconds::zero();
  refill(now());
  if (allowed_ >= booking.ticket) return std::chrono::nanoseconds::zero();
  const double seconds = (booking.ticket - allowed_) / static_cast<double>(*rate_);
  // Rounded up, so that a caller waking at the delay finds its bytes covered.
  return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

bool TokenBucket::take(std::uint64_t bytes, const std::stop_token& stop) {
  const Booking booking = book(bytes);
  std::unique_lock lock(mutex_);
  while (true) {
    if (stop.stop_requested()) return false;
    if (!rate_) return true;
    refill(now());
    if (allowed_ >= booking.ticket) return true;
    const auto wait =
        std::chrono::duration<double>((booking.ticket - allowed_) / static_cast<double>(*rate_));
    const std::uint64_t seen = generation_;
    changed_.wait_for(lock, stop, std::chrono::ceil<std::chrono::nanoseconds>(wait),
                      [&] { return generation_ != seen; });
  }
}

std::size_t TokenBucket::slice(std::size_t max) const {
  const std::optional<std::uint64_t> limit = rate();
  if (!limit) return max;
  const auto tenth = static_cast<std::size_t>(std::min<std::uint64_t>(*limit / 10, SIZE_MAX));
  return std::min(max, std::max(kMinSlice, tenth));
}

std::uint64_t TokenBucket::drawn() const {
  std::scoped_lock lock(mutex_);
  return drawn_;
}

void TransferLimits::set(std::optional<int> download_kibps, std::optional<int> upload_kibps) {
  const auto bytes = [](std::optional<int> kibps) -> std::optional<std::uint64_t> {
    if (!kibps) return std::nullopt;
    return static_cast<std::uint64_t>(std::max(*kibps, 1)) * 1024;
  };
  download.set_rate(bytes(download_kibps));
  upload.set_rate(bytes(upload_kibps));
}

}  // namespace ombrix::webdav
