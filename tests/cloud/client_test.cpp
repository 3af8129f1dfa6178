// CloudClient against a scripted loopback server: the request it sends, the log line, the status
// table, and unreadable answers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "cloud/cloud.hpp"
#include "support/log_capture.hpp"
#include "webdav/print_error.hpp"
#include "webdav/script_server.hpp"

namespace ombrix::cloud {
namespace {

using ::ombrix::testing::LogCapture;
using ::ombrix::testing::RecordedRequest;
using ::ombrix::testing::ScriptServer;

// Token given to every client the fixture builds; the tests check that no captured log message
// contains it.
constexpr const char* kToken = "tok-Very-Secret-0123";

// Fixture whose loopback server answers every request with the raw HTTP response currently stored
// in answer_, so each test sets the answer before it calls the client.
class CloudClientTest : public ::testing::Test {
 protected:
  // mutex_ and answer_ are declared before server_, so they exist before the server starts and
  // outlive it when members are destroyed in reverse order.
  CloudClientTest()
      : server_([this](const RecordedRequest&) {
          // The handler runs on the server's side while the test thread may be replacing answer_,
          // so both sides take mutex_.
          std::scoped_lock lock(mutex_);
          return answer_;
        }) {}

  // Replaces the whole raw response, status line and headers included, for every later request.
  void answer(std::string raw) {
    std::scoped_lock lock(mutex_);
    answer_ = std::move(raw);
  }
  void answer_json(int status, const std::string& body) {
    answer(ScriptServer::response(status, "X", {{"Content-Type", "application/json"}}, body));
  }

  // The two extra slashes test the joining of base URL and path: the recorded target is still
  // "/api/drive/desktop", so repeated slashes are collapsed.
  CloudClient client(const std::string& token = kToken) {
    auto made = CloudClient::create(server_.url() + "//", token);
    EXPECT_TRUE(made) << made.error().diagnostic();
    return *made;
  }

  std::mutex mutex_;
  std::string answer_;
  ScriptServer server_;
};

TEST_F(CloudClientTest, PostsCompactJsonWithBearerAndLogsTheAction) {
  answer_json(200, R"({"id":"s1","kind":"family","name":"Famille Martin","extra":1})");
  // Successful request lines are debug records, so the level is raised for them to reach the
  // capture.
  const ::ombrix::testing::ScopedLogLevel requests_too(log::Level::Debug);
  LogCapture logs;
  auto space = client().space();
  ASSERT_TRUE(space) << space.error().diagnostic();
  // The unknown "extra" key in the answer is dropped rather than refused.
  EXPECT_EQ(*space, (SpaceInfo{"s1", "family", "Famille Martin"}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/drive/desktop");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "OmbrixDesktop/0.2.0");
  // The body is compact JSON with no spaces, holding only the action.
  EXPECT_EQ(requests[0].body, R"({"action":"space"})");

  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "ombrix_desktop_lib::cloud");
  EXPECT_EQ(logs.records()[0].level, log::Level::Debug);
  EXPECT_EQ(logs.records()[0].message,
            "POST " + server_.url() + "/api/drive/desktop [space] → 200 OK");
  // However many records there are, none may contain the bearer token.
  for (const auto& record : logs.records())
    EXPECT_EQ(record.message.find(kToken), std::string::npos);
}

// Each status maps to one AppError even though the body is a readable storage answer, so the
// status alone decides the error.
TEST_F(CloudClientTest, StatusesFollowTheTableWhateverTheBody) {
  const struct {
    int status;
    AppError error;
  } cases[] = {
      {401, AppError::unauthorized()},   {403, AppError::read_only()}, {404, AppError::not_found()},
      {409, AppError::missing_parent()}, {500, AppError::http(500)},   {302, AppError::http(302)},
      {507, AppError::quota_exceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    answer_json(c.status, R"({"usedBytes":1})");
    // A fresh capture on each pass makes matching count only this call's line.
    LogCapture logs;
    auto storage = client().storage();
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error(), c.error);
    // A refused call stays in the information level's log.
    const auto lines = logs.matching("[storage] → " + std::to_string(c.status));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
  }
}

// Each body comes with status 200 yet cannot be decoded, so the error is Protocol and its text
// starts with the action name, followed by a non-empty reason.
TEST_F(CloudClientTest, UnreadableAnswersNameTheAction) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"not json", "<html>"},
      {"trailing characters", R"({"devices":[]} x)"},
      {"two values", R"({"devices":[]}{})"},
      {"wrong record", R"({"devices":[{"id":"d"}]})"},
      {"cut short", R"({"devices": [{"id": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_json(200, c.body);
    auto devices = client().devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().kind(), ErrorKind::Protocol);
    EXPECT_TRUE(devices.error().text().starts_with("réponse de « devices » illisible : "))
        << devices.error().text();
    // The text must be longer than the prefix, so a reason always follows it.
    EXPECT_GT(devices.error().text().size(),
              std::string("réponse de « devices » illisible : ").size());
  }
  // A body naming no action is labelled "?".
  answer_json(200, "nope");
  // A raw call whose body carries no "action" key.
  auto unnamed = client().call<nlohmann::json>(nlohmann::json{{"path", "/x"}});
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().text().starts_with("réponse de « ? » illisible : "));
}

// Revoking accepts any JSON value as its answer, and only a body with nothing to parse is refused.
TEST_F(CloudClientTest, RevokeAcceptsAnyValueButNotAnEmptyBody) {
  for (const char* any : {R"({"revoked":"d1"})", "true", "null"}) {
    SCOPED_TRACE(any);
    answer_json(200, any);
    EXPECT_TRUE(client().revoke_device("d1"));
  }
  answer_json(200, "");
  const Status empty = client().revoke_device("d1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::Protocol);
  EXPECT_TRUE(empty.error().text().starts_with("réponse de « revokeDevice » illisible : "));
  // The last request carries the action plus the device id.
  EXPECT_EQ(server_.requests().back().body, R"({"action":"revokeDevice","id":"d1"})");
}

TEST_F(CloudClientTest, BodyBrokenOffIsUnreadable) {
  // Content-Length promises 500 bytes but the connection closes after a partial JSON value, and
  // this is reported as an unreadable answer, not a network error.
  answer("HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n{\"usedBytes\":");
  auto storage = client().storage();
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), ErrorKind::Protocol);
  EXPECT_TRUE(storage.error().text().starts_with("réponse de « storage » illisible : "));
}

TEST_F(CloudClientTest, BadTokenOrNoServerIsNetwork) {
  answer_json(200, "{}");
  // A newline cannot go into a header value, so the call fails before any request reaches the
  // server, and the error text does not echo the token.
  auto bad_token = client("tok\nen").space();
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().kind(), ErrorKind::Network);
  EXPECT_EQ(bad_token.error().text().find("tok"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());

  // Creating a client opens no connection, so it succeeds here; the failure only shows on the
  // first call, as a Network error.
  auto refused = CloudClient::create("http://127.0.0.1:1", kToken);
  ASSERT_TRUE(refused);
  auto nothing = refused->space();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), ErrorKind::Network);
}

// Clear HTTP is refused for a non-loopback host, with kind Other and a "client HTTP : " prefix;
// HTTPS is accepted with its trailing slash dropped, and the bracketed IPv6 loopback is accepted
// over clear HTTP.
TEST(CloudClientCreate, ClearHttpOnlyToLoopbackAndEndpoint) {
  auto remote = CloudClient::create("http://app.ombrix.example", kToken);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(remote.error().text().starts_with("client HTTP : "));
  auto secure = CloudClient::create("https://app.ombrix.example/", kToken);
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->endpoint(), "https://app.ombrix.example/api/drive/desktop");
  auto local = CloudClient::create("http://[::1]:8080", kToken);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->endpoint(), "http://[::1]:8080/api/drive/desktop");
}

}  // namespace
}  // namespace ombrix::cloud
