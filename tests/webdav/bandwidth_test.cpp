// The token bucket behind the bandwidth limits, on a clock moved by hand: how long each booking
// waits, how callers share one budget, the burst after an idle spell, and rate changes that reach
// bookings already made. The waits themselves are checked only where they end at once (no limit,
// a lifted limit, a stop request): nothing here sleeps.
#include "webdav/bandwidth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace ombrix::webdav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the test says so.
class ManualClock {
 public:
  Clock::time_point now() const { return now_; }
  void advance(Clock::duration by) { now_ += by; }
  TokenBucket::Clock function() {
    return [this] { return now_; };
  }

 private:
  Clock::time_point now_ = Clock::time_point{} + 1000s;
};

// Milliseconds, rounded, for readable comparisons.
long long ms(std::chrono::nanoseconds delay) {
  return std::chrono::round<std::chrono::milliseconds>(delay).count();
}

TEST(TokenBucket, WithoutALimitNothingWaits) {
  ManualClock clock;
  TokenBucket bucket(clock.function());
  EXPECT_EQ(bucket.rate(), std::nullopt);
  const auto booking = bucket.book(1 << 30);
  EXPECT_EQ(bucket.delay(booking), 0ns);
  EXPECT_TRUE(bucket.take(1 << 30, std::stop_token()));
  EXPECT_EQ(bucket.drawn(), 2u << 30);
  EXPECT_EQ(bucket.slice(256 * 1024), 256u * 1024);
}

TEST(TokenBucket, BookingsWaitTheirTurnAtTheRate) {
  ManualClock clock;
  TokenBucket bucket(clock.function());
  bucket.set_rate(1000);  // bytes per second; a burst of 100 in hand
  struct Step {
    const char* name;
    Clock::duration advance;
    std::uint64_t bytes;  // booked after advancing; 0: none
    long long first_ms;   // the first booking's delay then
    long long last_ms;    // the latest booking's delay then
  };
  // Four callers booking 100 bytes each in turn (four transfers at once): the first goes on the
  // burst, each next waits 100 ms more, and time pays them off in order.
  const Step steps[] = {
      {"first on the burst", 0s, 100, 0, 0},
      {"second", 0s, 100, 0, 100},
      {"third", 0s, 100, 0, 200},
      {"fourth", 0s, 100, 0, 300},
      {"150 ms later", 150ms, 0, 0, 150},
      {"300 ms later", 150ms, 0, 0, 0},
  };
  std::optional<TokenBucket::Booking> first, last;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.advance(step.advance);
    if (step.bytes > 0) {
      last = bucket.book(step.bytes);
      if (!first) first = last;
    }
    EXPECT_EQ(ms(bucket.delay(*first)), step.first_ms);
    EXPECT_EQ(ms(bucket.delay(*last)), step.last_ms);
  }
  EXPECT_EQ(bucket.drawn(), 400u);
}

TEST(TokenBucket, TheAverageHoldsTheRateWhateverTheCallers) {
  // N callers each moving a piece as soon as its booking is covered: the clock only moves to the
  // next covered booking, as the real waits would. Over 10 s of budget the bytes moved are the
  // rate times the time, plus one burst.
  for (const std::uint64_t piece : {16u * 1024, 1024u, 100'000u}) {
    SCOPED_TRACE(piece);
    ManualClock clock;
    TokenBucket bucket(clock.function());
    const std::uint64_t rate = 4096 * 1024;
    bucket.set_rate(rate);
    const auto start = clock.now();
    std::uint64_t moved = 0;
    while (clock.now() - start < 10s) {
      const auto booking = bucket.book(piece);
      clock.advance(bucket.delay(booking));
      EXPECT_LE(bucket.delay(booking), 1us);
      moved += piece;
    }
    const double seconds = std::chrono::duration<double>(clock.now() - start).count();
    const double expected = static_cast<double>(rate) * seconds + static_cast<double>(rate) / 10;
    EXPECT_NEAR(static_cast<double>(moved), expected, static_cast<double>(piece) + 1);
  }
}

TEST(TokenBucket, AnIdleSpellSavesOnlyOneBurst) {
  ManualClock clock;
  TokenBucket bucket(clock.function());
  bucket.set_rate(1000);
  clock.advance(1h);
  // An hour idle: 100 bytes go at once (a tenth of a second's worth), the rest at the rate.
  const auto booking = bucket.book(1100);
  EXPECT_EQ(ms(bucket.delay(booking)), 1000);
}

TEST(TokenBucket, RateChangesReachBookingsAlreadyMade) {
  ManualClock clock;
  TokenBucket bucket(clock.function());
  bucket.set_rate(1000);
  const auto booking = bucket.book(10'100);  // 10 s beyond the burst
  EXPECT_EQ(ms(bucket.delay(booking)), 10'000);
  clock.advance(2s);
  // 2,000 bytes paid at the old rate; the 8,000 left at ten times the rate.
  bucket.set_rate(10'000);
  EXPECT_EQ(ms(bucket.delay(booking)), 800);
  // Slower again: what is left waits longer.
  clock.advance(400ms);
  bucket.set_rate(1000);
  EXPECT_EQ(ms(bucket.delay(booking)), 4000);
  // Lifted: everything booked is covered at once, and later bookings are free.
  bucket.set_rate(std::nullopt);
  EXPECT_EQ(bucket.delay(booking), 0ns);
  EXPECT_EQ(bucket.delay(bucket.book(1 << 20)), 0ns);
  // A new limit starts with one burst in hand, not with the debts of the old one.
  bucket.set_rate(2000);
  EXPECT_EQ(bucket.delay(bucket.book(200)), 0ns);
  EXPECT_EQ(ms(bucket.delay(bucket.book(2000))), 1000);
}

TEST(TokenBucket, ALowerLimitDoesNotKeepTheBurstOfTheHigherOne) {
  ManualClock clock;
  TokenBucket bucket(clock.function());
  bucket.set_rate(10'000'000);
  clock.advance(10s);  // a burst of 1,000,000 bytes saved up
  bucket.set_rate(1000);
  EXPECT_EQ(ms(bucket.delay(bucket.book(1100))), 1000);
}

TEST(TokenBucket, SlicesAreATenthOfASecondBetweenOneKibAndTheMaximum) {
  TokenBucket bucket;
  struct Case {
    std::optional<std::uint64_t> rate;
    std::size_t max;
    std::size_t slice;
  };
  const Case cases[] = {
      {std::nullopt, 262'144, 262'144}, {1024, 262'144, 1024},           {100, 262'144, 1024},
      {1'048'576, 262'144, 104'857},    {100'000'000, 262'144, 262'144}, {1'048'576, 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate.value_or(0));
    bucket.set_rate(c.rate);
    EXPECT_EQ(bucket.slice(c.max), c.slice);
  }
}

TEST(TokenBucket, AWaitEndsOnAStopRequestOrWhenTheLimitIsLifted) {
  TokenBucket bucket;
  bucket.set_rate(1);  // one byte a second: a megabyte would take twelve days
  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return bucket.take(1 << 20, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "must wait for its budget";
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());

  auto lifted =
      std::async(std::launch::async, [&] { return bucket.take(1 << 20, std::stop_token()); });
  EXPECT_EQ(lifted.wait_for(50ms), std::future_status::timeout) << "must wait for its budget";
  bucket.set_rate(std::nullopt);
  ASSERT_EQ(lifted.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(lifted.get());
}

TEST(TransferLimits, SetsBothDirectionsInKibPerSecond) {
  TransferLimits limits;
  limits.set(512, std::nullopt);
  EXPECT_EQ(limits.download.rate(), 512u * 1024);
  EXPECT_EQ(limits.upload.rate(), std::nullopt);
  limits.set(std::nullopt, 10'000'000);
  EXPECT_EQ(limits.download.rate(), std::nullopt);
  EXPECT_EQ(limits.upload.rate(), 10'000'000ull * 1024);
}

}  // namespace
}  // namespace ombrix::webdav
