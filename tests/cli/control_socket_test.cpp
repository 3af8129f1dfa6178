// The control socket's server in this process, with its limits made small: idle connections, a
// socket that another instance still answers on, and the nesting check.
#include "cli/control_socket.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "app/sync_status.hpp"
#include "support/app_fixture.hpp"
#include "support/file_modes.hpp"
#include "support/raw_socket_client.hpp"
#include "sync/events.hpp"

namespace ombrix::cli {
namespace {

using namespace std::chrono_literals;

using RawClient = testing::RawSocketClient;

class ControlServerTest : public ::testing::Test {
 protected:
  std::filesystem::path socket_path() const { return app_.dir() / "run" / "control.sock"; }
  testing::AppFixture app_;
};

TEST_F(ControlServerTest, ClosesAConnectionLeftIdleBeforeItsRequestEnds) {
  ServerLimits limits;
  limits.idle = 200ms;
  ControlServer server(app_.dispatcher(), app_.hub(), nullptr, limits);
  ASSERT_TRUE(server.start(socket_path()));
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {{"nothing sent", ""}, {"half a request", R"({"call": "get_sync_)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(socket_path());
    ASSERT_TRUE(client.connected());
    client.send_text(c.sent);
    EXPECT_EQ(client.read_all(), "{\"refused\":\"connexion inactive fermée\"}\n");
  }
  // A client that finishes its request in time is answered.
  RawClient client(socket_path());
  client.send_text("{\"call\": \"get_sync_status\"}\n");
  EXPECT_NE(client.read_all().find("\"answer\""), std::string::npos);
  server.stop();
}

TEST_F(ControlServerTest, NeverTakesTheSocketOfAServerThatAnswers) {
  ControlServer first(app_.dispatcher(), app_.hub(), nullptr);
  ASSERT_TRUE(first.start(socket_path()));
  ControlServer second(app_.dispatcher(), app_.hub(), nullptr);
  const Status started = second.start(socket_path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "une instance répond déjà sur " + socket_path().string());
  second.stop();
  // The first still answers on its socket.
  auto client = ControlClient::connect(socket_path());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->send_line(R"({"call": "get_sync_status"})"));
  auto line = client->read_line(30s);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_NE(line->find("\"answer\""), std::string::npos);
  first.stop();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(ControlServerTest, ReplacesASocketFileNobodyAnswersOn) {
  std::filesystem::create_directories(socket_path().parent_path());
  {
    // Bound, then closed: the file stays behind with nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ControlServer server(app_.dispatcher(), app_.hub(), nullptr);
  ASSERT_TRUE(server.start(socket_path()));
  EXPECT_TRUE(ControlClient::connect(socket_path()));
  server.stop();
}

// An `ombrix events` listener that reads nothing until the end: the lines it then gets, up to the
// first that holds `last`.
std::vector<nlohmann::json> read_events_until(ControlClient& client, const std::string& last) {
  std::vector<nlohmann::json> events;
  while (auto line = client.read_line(30s)) {
    events.push_back(nlohmann::json::parse(*line, nullptr, false));
    if (line->find(last) != std::string::npos) break;
  }
  return events;
}

Result<ControlClient> subscribe(const std::filesystem::path& socket) {
  auto client = ControlClient::connect(socket);
  if (!client) return client.error();
  OMBRIX_TRY(client->send_line(R"({"events":true})"));
  auto subscribed = client->read_line(30s);
  if (!subscribed) return subscribed.error();
  return client;
}

std::vector<std::string> statuses_in(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> phases;
  for (const auto& event : events) {
    if (event.value("event", "") == "sync:status") phases.push_back(event["payload"]["phase"]);
  }
  return phases;
}

// A listener that falls behind loses progress records, never a status: here more than its queue
// holds arrives while it reads nothing, statuses in between.
TEST_F(ControlServerTest, ASlowListenerLosesProgressNeverAStatus) {
  ControlServer server(app_.dispatcher(), app_.hub(), nullptr);
  ASSERT_TRUE(server.start(socket_path()));
  auto client = subscribe(socket_path());
  ASSERT_TRUE(client) << client.error().message();
  const auto flood = [&] {
    for (std::uint64_t i = 0; i < 10'000; ++i) {
      app_.hub().emit(
          "sync:progress",
          {{"name", "gros.bin"}, {"direction", "down"}, {"done", i}, {"total", 10'000}});
    }
  };
  flood();
  app::publish_status(app_.hub(), app::SyncStatus{app::Phase::Syncing, {}, {}});
  flood();
  app::publish_status(app_.hub(), app::SyncStatus{app::Phase::Idle, "À jour", 1});
  const auto events = read_events_until(*client, "\"idle\"");
  EXPECT_EQ(statuses_in(events), (std::vector<std::string>{"syncing", "idle"}));
  server.stop();
}

// The sink between the engine and the listeners: a fast transfer's thousands of progress
// callbacks reach a listener that reads nothing meanwhile as at most about ten a second, the last
// one at 100 %, and the statuses on either side all arrive.
TEST_F(ControlServerTest, AFastTransferReachesAListenerCoalescedWithItsLastRecordAndTheStatus) {
  ControlServer server(app_.dispatcher(), app_.hub(), nullptr);
  ASSERT_TRUE(server.start(socket_path()));
  auto client = subscribe(socket_path());
  ASSERT_TRUE(client) << client.error().message();

  constexpr std::uint64_t kCallbacks = 20'000;
  sync::EventSyncSink sink(app_.hub());
  const auto started = std::chrono::steady_clock::now();
  app::publish_status(app_.hub(), app::SyncStatus{app::Phase::Syncing, {}, {}});
  for (std::uint64_t i = 1; i <= kCallbacks; ++i)
    sink.on_progress(sync::Progress{"gros.bin", sync::Direction::Down, i, kCallbacks});
  app::publish_status(app_.hub(), app::SyncStatus{app::Phase::Idle, "1 fichier reçu", 2});
  const auto elapsed = std::chrono::steady_clock::now() - started;

  const auto events = read_events_until(*client, "\"idle\"");
  EXPECT_EQ(statuses_in(events), (std::vector<std::string>{"syncing", "idle"}));
  std::vector<std::uint64_t> done;
  for (const auto& event : events) {
    if (event.value("event", "") == "sync:progress") done.push_back(event["payload"]["done"]);
  }
  // The first, one per 100 ms of the time the callbacks took, and the last.
  const auto intervals = static_cast<std::size_t>(elapsed / sync::kProgressInterval);
  ASSERT_FALSE(done.empty());
  EXPECT_LE(done.size(), 2 + intervals) << "over " << intervals << " intervals";
  EXPECT_EQ(done.back(), kCallbacks);
  server.stop();
}

TEST_F(ControlServerTest, TheSocketIsMadePrivateInItsOwnFolderAndTheUmaskIsLeftAlone) {
  // A umask that would leave the socket open to all: the server's socket is still 0600, and the
  // mask every thread shares is the same before, during and after.
  const testing::ScopedUmask open_mask(0);
  ControlServer server(app_.dispatcher(), app_.hub(), nullptr);
  ASSERT_TRUE(server.start(socket_path()));
  EXPECT_EQ(::umask(0), 0u);
  EXPECT_EQ(testing::mode_of(socket_path()) & 0777, 0600);
  EXPECT_EQ(testing::mode_of(socket_path().parent_path()), 0700);
  // The folder it was bound in is gone: the socket is the folder's only entry.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(socket_path().parent_path()))
    entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{socket_path().filename().string()});
  server.stop();
}

TEST_F(ControlServerTest, RefusesAFolderOfAnotherUser) {
  std::filesystem::create_directories(socket_path().parent_path());
  const passwd* other = ::getpwnam("nobody");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(::chown(socket_path().parent_path().c_str(), other->pw_uid, other->pw_gid), 0);
  ControlServer server(app_.dispatcher(), app_.hub(), nullptr);
  const Status started = server.start(socket_path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "socket de contrôle refusé : " + socket_path().parent_path().string() +
                " appartient à un autre utilisateur (uid " + std::to_string(other->pw_uid) + ")");
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST(ControlSocketPath, OneSocketPerConfigurationFolder) {
  const std::filesystem::path runtime = "/run/user/1000/com.ombrix.desktop";
  const auto first = control_socket_path(runtime, "/home/lea/.config/com.ombrix.desktop");
  EXPECT_EQ(first.parent_path(), runtime);
  EXPECT_TRUE(
      std::regex_match(first.filename().string(), std::regex("control-[0-9a-f]{16}\\.sock")))
      << first;
  EXPECT_EQ(first, control_socket_path(runtime, "/home/lea/.config/com.ombrix.desktop"));
  EXPECT_NE(first, control_socket_path(runtime, "/home/lea/autre/com.ombrix.desktop"));
}

TEST(ControlSocketNesting, CountsBracketsOutsideStrings) {
  const struct {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {"[[]]", 2, true},
      {R"({"a": "[[[[[[[["})", 1, true},           // brackets in a string do not count
      {R"({"a": "\"[[[[", "b": [[]]})", 3, true},  // an escaped quote does not end the string
      {R"({"a": "\\", "b": [[]]})", 2, false},     // an escaped backslash does not escape the quote
      {std::string(65, '[') + std::string(65, ']'), 64, false},
      {std::string(64, '[') + std::string(64, ']'), 64, true},
      {"]]]][[", 1, false},  // stray closers do not make room
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within);
  }
}

}  // namespace
}  // namespace ombrix::cli
