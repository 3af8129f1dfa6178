// Progress that a listener can keep up with: the coalescer, the per-file progress events of the
// application's sink, and the pass's counts (sync:pass), also with actions running side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/coalescer.hpp"
#include "sync/events.hpp"
#include "sync/pass_progress.hpp"

namespace ombrix::sync {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A steady clock the test moves by hand.
struct ManualClock {
  TimePoint now{};
  SteadyClock function() {
    return [this] { return now; };
  }
};

class RecordingEvents final : public platform::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::scoped_lock lock(mutex);
    sent.emplace_back(std::string(event), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
};

TEST(Coalescer, LetsOneRecordPerIntervalThroughAndAlwaysTheFirstAndTheFinal) {
  ManualClock clock;
  Coalescer gate(100ms, clock.function());
  struct Step {
    std::chrono::milliseconds at;
    const char* key;
    bool final;
    bool admitted;
  };
  const Step steps[] = {
      {0ms, "a", false, true},    // first of its key
      {0ms, "b", false, true},    // keys are apart
      {50ms, "a", false, false},  // within the interval
      {99ms, "a", false, false},  //
      {100ms, "a", false, true},  // one interval after the last one let through
      {150ms, "a", true, true},   // final: always
      {160ms, "a", false, true},  // a new first
      {170ms, "b", false, true},  // past b's interval
      {171ms, "b", true, true},   // final right after another
      {172ms, "b", true, true},   //
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " at " + std::to_string(step.at.count()) + " ms");
    clock.now = TimePoint{} + step.at;
    EXPECT_EQ(gate.admit(step.key, step.final), step.admitted);
  }
}

// A fast transfer: a progress record every millisecond for ten seconds of the clock, for two
// files at once. Each file's events are at most one per 100 ms, its first and its last (100 %)
// included, and the other sink's records are untouched.
TEST(EventSyncSinkProgress, IsCoalescedPerFileWithTheFirstAndTheLastAlwaysSent) {
  RecordingEvents events;
  ManualClock clock;
  EventSyncSink sink(events, clock.function());
  constexpr std::uint64_t kCalls = 10'000;
  constexpr std::uint64_t kChunk = 1000;
  for (std::uint64_t i = 1; i <= kCalls; ++i) {
    clock.now = TimePoint{} + std::chrono::milliseconds(i);
    sink.on_progress(Progress{"gros.bin", Direction::Down, i * kChunk, kCalls * kChunk});
    sink.on_progress(Progress{"gros.bin", Direction::Up, i * kChunk, kCalls * kChunk});
    if (i == kCalls / 2) emit_activity(sink, ActivityKind::Folder, "/Famille/d", [] { return 1; });
  }
  for (const char* direction : {"down", "up"}) {
    SCOPED_TRACE(direction);
    std::vector<std::uint64_t> done;
    for (const auto& [event, payload] : events.sent) {
      if (event == "sync:progress" && payload["direction"] == direction)
        done.push_back(payload["done"].get<std::uint64_t>());
    }
    // 10 s of clock: the first, one every 100 ms, and the last.
    ASSERT_GE(done.size(), 2u);
    EXPECT_LE(done.size(), 1 + kCalls / 100 + 1);
    EXPECT_EQ(done.front(), kChunk);
    EXPECT_EQ(done.back(), kCalls * kChunk);
  }
  EXPECT_EQ(std::count_if(events.sent.begin(), events.sent.end(),
                          [](const auto& sent) { return sent.first == "sync:activity"; }),
            1);
}

TEST(EventSyncSinkProgress, AFileWithoutAKnownSizeSendsItsFirstRecordAndThenOnePerInterval) {
  RecordingEvents events;
  ManualClock clock;
  EventSyncSink sink(events, clock.function());
  for (int i = 0; i < 250; ++i) {
    clock.now = TimePoint{} + std::chrono::milliseconds(i);
    sink.on_progress(Progress{"flux", Direction::Down, static_cast<std::uint64_t>(i), {}});
  }
  ASSERT_EQ(events.sent.size(), 3u);  // at 0, 100 and 200 ms
  EXPECT_EQ(events.sent[2].second["done"], 200);
}

TEST(PassCounts, TravelAsThePassEvent) {
  RecordingEvents events;
  publish_pass_counts(events, PassCounts{340, 12, 50'000'000, 3'355'443, "/Famille/docs/a.pdf", 3});
  publish_pass_counts(events, PassCounts{2, 2, 0, 0, std::nullopt});
  ASSERT_EQ(events.sent.size(), 2u);
  EXPECT_EQ(events.sent[0].first, "sync:pass");
  EXPECT_EQ(events.sent[0].second.dump(),
            R"({"filesTotal":340,"filesDone":12,"bytesTotal":50000000,"bytesDone":3355443,)"
            R"("current":"/Famille/docs/a.pdf","running":3})");
  EXPECT_EQ(events.sent[1].second.dump(),
            R"({"filesTotal":2,"filesDone":2,"bytesTotal":0,"bytesDone":0,"current":null,)"
            R"("running":0})");
}

TEST(PassProgress, CountsFilesAndBytesOfEachActionAndNamesTheOldestRunning) {
  std::vector<PassCounts> published;
  ManualClock clock;
  PassProgress progress([&](const PassCounts& counts) { published.push_back(counts); },
                        clock.function());
  EXPECT_FALSE(progress.snapshot().has_value()) << "nothing to show before the plan";
  progress.planned(3, 300);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], (PassCounts{3, 0, 300, 0, std::nullopt}));

  progress.started("/Z/a", 100);
  progress.started("/Z/b", 200);
  progress.moved("/Z/a", 60);
  progress.moved("/Z/b", 50);
  // Two at once: the oldest is named, and how many run is told.
  EXPECT_EQ(progress.snapshot(), (PassCounts{3, 0, 300, 110, "/Z/a", 2}));
  // More than planned (the file grew): the action counts for its share, no more.
  progress.moved("/Z/a", 500);
  EXPECT_EQ(progress.snapshot(), (PassCounts{3, 0, 300, 150, "/Z/a", 2}));
  progress.finished("/Z/a");
  EXPECT_EQ(progress.snapshot(), (PassCounts{3, 1, 300, 150, "/Z/b", 1}));
  // An action that failed half-way is over all the same: its bytes count as done.
  progress.finished("/Z/b");
  EXPECT_EQ(progress.snapshot(), (PassCounts{3, 2, 300, 300, std::nullopt}));
  progress.started("/Z/c", 0);
  progress.finished("/Z/c");
  // Bytes of an action that is not running (a late callback) are not counted.
  progress.moved("/Z/c", 10);
  const PassCounts last{3, 3, 300, 300, std::nullopt};
  EXPECT_EQ(progress.snapshot(), last);

  // The clock never moved: after the plan, only the first change went out; the end always does.
  EXPECT_EQ(published.size(), 2u);
  progress.ended();
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published.back(), last);
}

TEST(PassProgress, PublishesAtMostOncePerIntervalBetweenThePlanAndTheEnd) {
  std::vector<PassCounts> published;
  ManualClock clock;
  PassProgress progress([&](const PassCounts& counts) { published.push_back(counts); },
                        clock.function());
  progress.planned(1, 1'000'000);
  progress.started("/Z/gros", 1'000'000);
  for (int ms = 1; ms <= 1000; ++ms) {
    clock.now = TimePoint{} + std::chrono::milliseconds(ms);
    progress.moved("/Z/gros", 1000);
  }
  progress.finished("/Z/gros");
  progress.ended();
  // The plan, the start, one every 100 ms over one second, and the end.
  EXPECT_LE(published.size(), 1u + 1u + 10u + 1u);
  EXPECT_GE(published.size(), 3u);
  EXPECT_EQ(published.back(), (PassCounts{1, 1, 1'000'000, 1'000'000, std::nullopt}));
  for (std::size_t i = 1; i < published.size(); ++i)
    EXPECT_LE(published[i - 1].bytes_done, published[i].bytes_done) << "never backwards";
}

// The last changes of a burst, held back by the interval while a large transfer moves nothing,
// go out at the first flush once the interval has passed; a flush with nothing new sends nothing.
TEST(PassProgress, FlushSendsTheChangesTheIntervalHeldBack) {
  std::vector<PassCounts> published;
  ManualClock clock;
  PassProgress progress([&](const PassCounts& counts) { published.push_back(counts); },
                        clock.function());
  EXPECT_FALSE(progress.flush()) << "nothing planned, nothing to send";
  EXPECT_TRUE(published.empty());
  progress.planned(4, 4000);
  progress.started("/Z/gros", 1000);
  for (const char* small : {"/Z/a", "/Z/b", "/Z/c"}) {
    progress.started(small, 1000);
    progress.finished(small);
  }
  // The plan and the first change went out; the three files done wait for the interval.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published.back().files_done, 0u);
  clock.now += 50ms;
  EXPECT_TRUE(progress.flush()) << "still inside the interval";
  EXPECT_EQ(published.size(), 2u);
  clock.now += 50ms;
  EXPECT_FALSE(progress.flush());
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published.back(), (PassCounts{4, 3, 4000, 3000, std::string("/Z/gros"), 1}));
  clock.now += 1s;
  EXPECT_FALSE(progress.flush());
  EXPECT_EQ(published.size(), 3u) << "nothing new";
}

// Actions on several threads: the counts add up, and what goes out comes one call at a time and
// never goes back, although the threads get to sending in any order.
TEST(PassProgress, ActionsRunningSideBySideAddUpExactly) {
  std::atomic<std::uint64_t> past_total{0};
  std::atomic<int> sending{0};
  std::atomic<std::uint64_t> overlapping{0};
  std::vector<PassCounts> published;  // written by one call at a time, checked at the end
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kFilesEach = 50;
  constexpr std::uint64_t kBytesEach = 4096;
  PassProgress* watched = nullptr;
  // A clock that moves a second at each look: every change is sent.
  std::atomic<int> seconds{0};
  PassProgress progress(
      [&](const PassCounts& counts) {
        if (++sending > 1) ++overlapping;
        if (counts.bytes_done > counts.bytes_total || counts.files_done > counts.files_total)
          ++past_total;
        if (overlapping == 0) published.push_back(counts);
        --sending;
      },
      [&] { return TimePoint{} + std::chrono::seconds(++seconds); });
  watched = &progress;
  progress.planned(kThreads * kFilesEach, kThreads * kFilesEach * kBytesEach);
  std::vector<std::jthread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([watched, t] {
      for (std::uint64_t f = 0; f < kFilesEach; ++f) {
        const std::string path = "/Z/" + std::to_string(t) + "/" + std::to_string(f);
        watched->started(path, kBytesEach);
        // Some transfers stop half-way, some move more than planned.
        const std::uint64_t chunks = f % 3 == 0 ? 2 : f % 3 == 1 ? 4 : 6;
        for (std::uint64_t c = 0; c < chunks; ++c) watched->moved(path, 1024);
        watched->finished(path);
      }
    });
  }
  threads.clear();  // joins
  progress.ended();
  const auto last = progress.snapshot();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (PassCounts{kThreads * kFilesEach, kThreads * kFilesEach,
                               kThreads * kFilesEach * kBytesEach,
                               kThreads * kFilesEach * kBytesEach, std::nullopt}));
  EXPECT_EQ(past_total.load(), 0u);
  ASSERT_EQ(overlapping.load(), 0u);
  EXPECT_GT(published.size(), kThreads * kFilesEach);
  for (std::size_t i = 1; i < published.size(); ++i) {
    ASSERT_LE(published[i - 1].bytes_done, published[i].bytes_done) << "never backwards: " << i;
    ASSERT_LE(published[i - 1].files_done, published[i].files_done) << "never backwards: " << i;
  }
}

}  // namespace
}  // namespace ombrix::sync
