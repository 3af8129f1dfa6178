// The pace of a pass's requests: the widening and narrowing rules fed sample answer times, the
// wait asked by a refusal, and a paced client against a scripted server that refuses (429, 503):
// it waits what the server asked, sends again every kind of request, narrows what it keeps in
// flight at the server, gives up with a clear error, and stops waiting on a stop request.
#include "webdav/request_pace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "webdav/client.hpp"
#include "webdav/script_server.hpp"

namespace ombrix::webdav {
namespace {

using ::ombrix::testing::RecordedRequest;
using ::ombrix::testing::ScriptServer;
using ::ombrix::testing::TempDir;
using ::ombrix::testing::wait_until;
using std::chrono::milliseconds;

// One outcome fed to the rules: an answer after that many tenths of a millisecond, or a refusal.
struct Outcome {
  int tenths_ms;  // < 0: refused
};
constexpr Outcome kRefused{-1};

std::vector<Outcome> answers(std::size_t count, int tenths_ms) {
  return std::vector<Outcome>(count, Outcome{tenths_ms});
}

std::vector<Outcome> then(std::vector<Outcome> first, const std::vector<Outcome>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

TEST(PaceRules, WidenWhileFlatNarrowWhenSlowerOrRefused) {
  // 20 ms answers, 35 ms (risen, not markedly), 60 ms (risen markedly).
  constexpr int k20 = 200;
  constexpr int k35 = 350;
  constexpr int k60 = 600;
  // Rounds of flat answers taking a width of 4 to 8: rounds of 4, 5, 6 and 7 answers.
  const std::vector<Outcome> yardstick = answers(4, k20);
  const std::vector<Outcome> up_to_8 =
      then(then(answers(4, k20), answers(5, k20)), then(answers(6, k20), answers(7, k20)));
  const struct {
    const char* name;
    std::size_t start;
    std::size_t ceiling;
    std::vector<Outcome> outcomes;
    std::size_t width;
  } cases[] = {
      {"nothing heard yet: the start", 4, 16, {}, 4},
      {"the first round is only the yardstick", 4, 16, yardstick, 4},
      {"a round not over changes nothing", 4, 16, then(yardstick, answers(3, k20)), 4},
      {"flat rounds widen by one each", 4, 16, then(yardstick, up_to_8), 8},
      {"never beyond the ceiling", 4, 6, then(yardstick, up_to_8), 6},
      {"a ceiling below the start is the start", 4, 2, then(yardstick, up_to_8), 4},
      {"risen but not markedly: held", 4, 16, then(yardstick, answers(4, k35)), 4},
      {"the middle time counts, not one slow answer", 4, 16,
       then(yardstick, {{k20}, {k20}, {k20}, {50000}}), 5},
      {"markedly slower: a quarter less", 4, 16, then(then(yardstick, up_to_8), answers(8, k60)),
       6},
      {"markedly slower again: never below the start", 4, 16,
       then(then(yardstick, up_to_8), then(answers(8, k60), answers(6, k60))), 4},
      {"slow from the start: the start", 4, 16,
       then(yardstick, then(answers(4, k60), answers(4, k60))), 4},
      {"a near drive's answers do not widen", 4, 16,
       then(answers(4, 2), then(answers(4, 15), answers(4, 18))), 4},
      {"neither do a far drive's once it answers as fast as a near one", 4, 16,
       then(yardstick, then(answers(4, 40), answers(4, 40))), 4},
      {"noise under the grain is flat", 4, 16,
       then(answers(4, 60), then(answers(4, 75), answers(5, 78))), 6},
      {"a refusal halves", 4, 16, then(yardstick, {kRefused}), 2},
      {"refusals of one burst halve once", 8, 16, then(yardstick, answers(4, kRefused.tenths_ms)),
       4},
      {"the burst's last refusal halves nothing", 4, 16,
       then(yardstick, answers(5, kRefused.tenths_ms)), 2},
      {"a refusal after the burst halves again", 4, 16,
       then(yardstick, answers(6, kRefused.tenths_ms)), 1},
      // After the halving to 2, two flat answers widen to 3; the next refusal comes after four
      // outcomes: a new burst.
      {"answers count toward the burst", 4, 16,
       then(then(yardstick, {kRefused}), then(answers(4, k20), {kRefused})), 1},
      {"a refusal within the burst after answers", 4, 16,
       then(then(yardstick, {kRefused}), then(answers(2, k20), {kRefused})), 3},
      {"never below one", 1, 16, answers(3, kRefused.tenths_ms), 1},
      {"flat answers widen again after a refusal", 4, 16,
       then(then(yardstick, {kRefused}), then(answers(2, k20), answers(3, k20))), 4},
      {"slower answers after a refusal keep the narrowed width", 4, 16,
       then(then(yardstick, {kRefused}), answers(2, k60)), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaceRules rules(c.start, c.ceiling);
    for (const Outcome& outcome : c.outcomes) {
      if (outcome.tenths_ms < 0) {
        rules.refused();
      } else {
        rules.answered(std::chrono::microseconds(outcome.tenths_ms * 100));
      }
      EXPECT_GE(rules.width(), 1u);
      EXPECT_LE(rules.width(), rules.ceiling());
    }
    EXPECT_EQ(rules.width(), c.width);
  }
}

TEST(PaceRules, CeilingCappedForPlainHttp1) {
  const struct {
    std::size_t setting;
    bool multiplexed;
    std::size_t ceiling;
  } cases[] = {
      {16, false, kHttp1Connections},
      {16, true, 16},
      {6, false, 6},
      {8, false, 8},
      {0, false, 1},
      {1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + (c.multiplexed ? " multiplexed" : ""));
    EXPECT_EQ(pace_ceiling(c.setting, c.multiplexed), c.ceiling);
  }
  EXPECT_EQ(kHttp1Connections, 8u);
}

// Feeds `rounds` rounds of flat answers through the gate, each round as wide as the pace is.
void flat_rounds(RequestPace& pace, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    const std::size_t width = pace.width();
    for (std::size_t i = 0; i < width; ++i) ASSERT_TRUE(pace.enter({}));
    for (std::size_t i = 0; i < width; ++i) pace.leave(std::chrono::microseconds(20000), false);
  }
}

TEST(RequestPace, CeilingLiftedOnceTheDriveMultiplexes) {
  std::atomic<bool> multiplexed = false;
  std::atomic<int> asked = 0;
  RequestPace pace(4, kHttp1Connections, 16, [&] {
    ++asked;
    return multiplexed.load();
  });
  EXPECT_EQ(pace.ceiling(), kHttp1Connections);
  EXPECT_EQ(pace.most(), 16u);
  flat_rounds(pace, 10);
  EXPECT_EQ(pace.width(), kHttp1Connections) << "held at the HTTP/1.1 cap until lifted";

  multiplexed = true;
  flat_rounds(pace, 10);
  EXPECT_EQ(pace.ceiling(), 16u);
  EXPECT_EQ(pace.width(), 16u);
  // Asked no more once it has said yes.
  const int asked_when_lifted = asked.load();
  flat_rounds(pace, 2);
  EXPECT_EQ(asked.load(), asked_when_lifted);

  // Without a lift the most is the ceiling.
  const RequestPace fixed(4, 8);
  EXPECT_EQ(fixed.most(), 8u);
  EXPECT_EQ(fixed.ceiling(), 8u);
}

TEST(RefusalWait, RetryAfterOrAGrowingBackOffWithinTheCap) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  const struct {
    std::optional<std::string> retry_after;
    int refusals;
    milliseconds wait;
  } cases[] = {
      {"3", 1, milliseconds(3000)},
      {" 7 ", 4, milliseconds(7000)},
      {"0", 1, milliseconds(0)},
      {"120", 1, milliseconds(60000)},
      {"99999999999999999999", 1, milliseconds(60000)},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 1, milliseconds(30000)},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 1, milliseconds(10000)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 1, milliseconds(0)},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 1, milliseconds(60000)},
      {std::nullopt, 1, milliseconds(1000)},
      {std::nullopt, 2, milliseconds(2000)},
      {std::nullopt, 4, milliseconds(8000)},
      {std::nullopt, 30, milliseconds(60000)},
      {"bientôt", 3, milliseconds(4000)},
      {"-5", 1, milliseconds(1000)},
      {"", 2, milliseconds(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("(none)") + " #" + std::to_string(c.refusals));
    const std::optional<std::string_view> header =
        c.retry_after ? std::optional<std::string_view>(*c.retry_after) : std::nullopt;
    EXPECT_EQ(refusal_wait(header, c.refusals, now).count(), c.wait.count());
  }
}

TEST(RefusalWait, AStopEndsTheWaitAtOnce) {
  std::stop_source stop;
  std::future<bool> waited = std::async(std::launch::async, [&] {
    return wait_unless_stopped(milliseconds(600'000), stop.get_token());
  });
  stop.request_stop();
  EXPECT_FALSE(waited.get());
  // Already requested: no wait at all, and still false.
  EXPECT_FALSE(wait_unless_stopped(milliseconds(600'000), stop.get_token()));
  EXPECT_TRUE(wait_unless_stopped(milliseconds(0), std::stop_token()));
}

WebDavClient paced_client(const std::string& base, std::shared_ptr<RequestPace> pace) {
  Result<WebDavClient> client = WebDavClient::create(base, "marie", "secret");
  EXPECT_TRUE(client) << client.error().message();
  return client->with_pace(std::move(pace));
}

std::string multistatus_of(const std::string& path) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
         "<D:href>" +
         path +
         "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>5"
         "</D:getcontentlength></D:prop></D:propstat></D:response></D:multistatus>";
}

// A server that refuses the first request it gets with `status` and "Retry-After: 1", and
// answers the next ones as a drive would; it notes when each request arrived.
class RefusingOnce {
 public:
  explicit RefusingOnce(int status)
      : server_([this, status](const RecordedRequest& request) {
          std::scoped_lock lock(mutex_);
          arrivals_.push_back(std::chrono::steady_clock::now());
          if (arrivals_.size() == 1) {
            return ScriptServer::response(
                status, status == 429 ? "Too Many Requests" : "Service Unavailable",
                {{"Retry-After", "1"}}, "plus tard");
          }
          if (request.method == "PROPFIND") {
            return ScriptServer::response(207, "Multi-Status",
                                          {{"Content-Type", "application/xml; charset=utf-8"}},
                                          multistatus_of(request.target));
          }
          if (request.method == "GET") return ScriptServer::response(200, "OK", {}, "bonjour");
          return ScriptServer::response(201, "Created");
        }) {}

  ScriptServer& server() { return server_; }
  std::vector<std::chrono::steady_clock::time_point> arrivals() {
    std::scoped_lock lock(mutex_);
    return arrivals_;
  }

 private:
  std::mutex mutex_;  // guards arrivals_
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  ScriptServer server_;  // last: stopped first
};

// Every request the engine sends is sent again once the wait the server asked for is over, and
// succeeds; a PUT sends its whole file again, and its observer sees each byte once.
TEST(PacedClient, SendsARefusedRequestAgainAfterRetryAfter) {
  TempDir dir;
  const std::string content(20000, 'x');
  {
    std::ofstream out(dir / "envoi.bin", std::ios::binary);
    out << content;
  }
  const struct {
    const char* method;
    int status;
  } cases[] = {{"GET", 503},    {"PROPFIND", 503}, {"PUT", 503}, {"MOVE", 503},
               {"DELETE", 429}, {"MKCOL", 503},    {"PUT", 429}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    RefusingOnce refusing(c.status);
    auto pace = std::make_shared<RequestPace>(4, 4);
    const WebDavClient client = paced_client(refusing.server().url(), pace);
    const std::string method = c.method;
    std::size_t observed = 0;
    Status done = ok();
    if (method == "GET") {
      std::string body;
      ResponseHandler handler;
      handler.on_chunk = [&body](std::string_view chunk) -> Status {
        body += chunk;
        return ok();
      };
      Result<Response> got = client.get("/Famille/a.txt", handler);
      done = got ? ok() : Status(got.error());
      EXPECT_EQ(body, "bonjour");
    } else if (method == "PROPFIND") {
      Result<std::optional<RemoteEntry>> entry = client.stat("/Famille/a.txt");
      done = entry ? ok() : Status(entry.error());
      if (entry) {
        EXPECT_TRUE(entry->has_value());
      }
    } else if (method == "PUT") {
      done = client.put("/Famille/envoi.bin", dir / "envoi.bin",
                        [&observed](std::string_view chunk) { observed += chunk.size(); });
    } else if (method == "MOVE") {
      done = client.move_to("/Famille/a.txt", "/Famille/b.txt", false);
    } else if (method == "DELETE") {
      done = client.remove("/Famille/a.txt");
    } else {
      done = client.mkcol("/Famille/Nouveau");
    }
    ASSERT_TRUE(done) << done.error().message();
    const std::vector<RecordedRequest> requests = refusing.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, method);
    EXPECT_EQ(requests[1].method, method);
    EXPECT_EQ(requests[1].target, requests[0].target);
    // Sent again no sooner than the server asked.
    const auto arrivals = refusing.arrivals();
    EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::seconds(1));
    if (method == "PUT") {
      EXPECT_EQ(requests[1].body, content);
      EXPECT_EQ(observed, content.size());
    }
    EXPECT_EQ(pace->in_flight(), 0u);
    // The refusal halved the pace.
    EXPECT_EQ(pace->width(), 2u);
  }
}

// Without a pace (a command, not a pass) the refusal is the answer, at once.
TEST(PacedClient, AClientWithoutPaceDoesNotSendAgain) {
  RefusingOnce refusing(503);
  Result<WebDavClient> client = WebDavClient::create(refusing.server().url(), "marie", "secret");
  ASSERT_TRUE(client);
  const Status made = client->mkcol("/Famille/Nouveau");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), AppError::http(503));
  EXPECT_EQ(refusing.server().requests().size(), 1u);
}

// A drive that keeps refusing: the request is sent kRefusedAttempts times, then fails with the
// status and a sentence saying it will be tried again at the next pass.
TEST(PacedClient, RepeatedRefusalsEndAsAnErrorForThatRequest) {
  for (const int status : {503, 429}) {
    SCOPED_TRACE(status);
    ScriptServer server([status](const RecordedRequest&) {
      return ScriptServer::response(status, "Refusé", {{"Retry-After", "0"}});
    });
    const WebDavClient client = paced_client(server.url(), std::make_shared<RequestPace>(4, 4));
    const Status removed = client.remove("/Famille/a.txt");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), ErrorKind::Http);
    EXPECT_EQ(removed.error().status(), status);
    EXPECT_EQ(removed.error().path(), "/Famille/a.txt");
    EXPECT_EQ(removed.error().message(),
              "Le coffre refuse pour l'instant la demande (" + std::to_string(status) +
                  "), même après 5 essais : nouvel essai à la prochaine passe : /Famille/a.txt");
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kRefusedAttempts));
  }
}

// A stop requested while a refused request waits ends the wait: nothing is sent again.
TEST(PacedClient, AStopEndsTheWaitForRetryAfter) {
  ScriptServer server([](const RecordedRequest&) {
    return ScriptServer::response(503, "Service Unavailable", {{"Retry-After", "60"}});
  });
  std::stop_source stop;
  auto pace = std::make_shared<RequestPace>(4, 4);
  const WebDavClient client = paced_client(server.url(), pace).with_stop(stop.get_token());
  ASSERT_EQ(client.pace(), pace);
  std::future<Status> removed =
      std::async(std::launch::async, [&] { return client.remove("/Famille/a.txt"); });
  // Refused, and out of the pace: waiting before sending again.
  ASSERT_TRUE(wait_until(
      [&] { return server.requests().size() == 1 && pace->width() == 2 && pace->in_flight() == 0; },
      std::chrono::seconds(10)));
  stop.request_stop();
  const Status result = removed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), interrupted_error());
  EXPECT_EQ(server.requests().size(), 1u);
}

// After a burst of 503 the server sees fewer requests at once: four at once are refused, then,
// while the next answers are held, the server has two at a time and every other sender waits
// for its turn in the pace.
TEST(PacedClient, FewerRequestsInFlightAtTheServerAfterARefusalBurst) {
  constexpr std::size_t kSenders = 8;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t arrived = 0;
  // Requests at the server now and at most: of the burst, and after it.
  std::size_t in_burst = 0;
  std::size_t in_after = 0;
  std::size_t most_in_burst = 0;
  std::size_t most_after = 0;
  bool released = false;
  ScriptServer server([&](const RecordedRequest&) {
    std::unique_lock lock(mutex);
    const bool burst = ++arrived <= 4;
    std::size_t& now = burst ? in_burst : in_after;
    std::size_t& most = burst ? most_in_burst : most_after;
    most = std::max(most, ++now);
    changed.notify_all();
    // The burst is answered once four are in at once; the later ones when the test says.
    changed.wait_for(lock, std::chrono::seconds(20),
                     [&] { return burst ? most_in_burst >= 4 : released; });
    --now;
    changed.notify_all();
    if (burst) return ScriptServer::response(503, "Service Unavailable", {{"Retry-After", "0"}});
    return ScriptServer::response(201, "Created");
  });
  auto pace = std::make_shared<RequestPace>(4, 4);
  const WebDavClient client = paced_client(server.url(), pace);
  std::vector<std::future<Status>> sent;
  for (std::size_t i = 0; i < kSenders; ++i) {
    sent.push_back(std::async(std::launch::async, [&client, i] {
      return client.mkcol("/Famille/d" + std::to_string(i));
    }));
  }
  // Two at the server, the six others waiting in the pace: no third can be under way.
  const bool settled = wait_until(
      [&] {
        std::scoped_lock lock(mutex);
        return in_after == 2 && pace->waiting() == kSenders - 2;
      },
      std::chrono::seconds(20));
  {
    std::scoped_lock lock(mutex);
    EXPECT_TRUE(settled) << in_after << " at the server, " << pace->waiting() << " waiting";
    EXPECT_EQ(most_in_burst, 4u);
    EXPECT_EQ(most_after, 2u);
    released = true;
  }
  changed.notify_all();
  for (std::future<Status>& one : sent) {
    const Status done = one.get();
    EXPECT_TRUE(done) << done.error().message();
  }
  EXPECT_EQ(server.requests().size(), kSenders + 4);
}

}  // namespace
}  // namespace ombrix::webdav
