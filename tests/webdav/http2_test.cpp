// HttpClient against the development vault over TLS with HTTP/2 offered (Apache mod_ssl and
// mod_http2, its certificate trusted through OMBRIX_CA_FILE): answers come over HTTP/2, requests
// in flight at once from several threads travel on one connection (the vault's connection log
// names each request's client port), the calling thread runs the handlers and the download
// budget while the other streams go on, a stop request ends a multiplexed exchange, and a body
// larger than a stream's queue arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/vault.hpp"
#include "webdav/bandwidth.hpp"
#include "webdav/http_client.hpp"
#include "webdav/print_error.hpp"

namespace ombrix::webdav {
namespace {

namespace vt = ::ombrix::testing;
using namespace std::chrono_literals;

std::string describe(const HttpFailure& failure) {
  return failure.error ? failure.error->diagnostic() : failure.description;
}

struct Answer {
  Response response;
  std::string body;
};

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::use_vault_options({.tls = true});
    const vt::Vault& v = vt::vault();
    ASSERT_FALSE(v.webdav_url.empty());
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error().diagnostic();
    client_ = std::make_unique<HttpClient>(*client);
    log_start_ = vt::vault_connection_log().size();
  }

  std::string url(const std::string& drive_path) const {
    return vt::vault().webdav_url + drive_path;
  }

  Request request(std::string method, const std::string& drive_path) const {
    const vt::Vault& v = vt::vault();
    Request built(std::move(method), url(drive_path));
    built.authorization(basic_authorization(v.username, v.token));
    return built;
  }

  Request listing(const std::string& drive_path) const {
    Request built = request("PROPFIND", drive_path);
    built.header("Depth", "1").header("Content-Type", "application/xml");
    built.body(
        "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/>"
        "</d:prop></d:propfind>");
    return built;
  }

  // Sends through `client` and keeps the whole body.
  static tl::expected<Answer, HttpFailure> fetch(const HttpClient& client, const Request& sent) {
    Answer answer;
    ResponseHandler handler;
    handler.on_chunk = [&answer](std::string_view chunk) {
      answer.body.append(chunk);
      return ok();
    };
    auto response = client.perform(sent, handler);
    if (!response) return tl::unexpected(response.error());
    answer.response = std::move(*response);
    return answer;
  }

  // A first answer from the vault: later requests to it are multiplexed.
  void warm_up() {
    auto first = fetch(*client_, request("GET", "/Lisez-moi.txt"));
    ASSERT_TRUE(first) << describe(first.error());
    ASSERT_TRUE(client_->multiplexes(url("/")));
  }

  // The connection log's lines of this test whose request line holds `needle`, once there are
  // `count` of them (Apache writes a line after answering): empty and the test fails after the
  // deadline.
  std::vector<std::string> logged(const std::string& needle, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::vector<std::string> found;
      const std::vector<std::string> lines = vt::vault_connection_log();
      for (std::size_t i = log_start_; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) found.push_back(lines[i]);
      if (found.size() >= count) return found;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the connection log holds " << found.size() << " lines with " << needle
                      << ", not " << count;
        return {};
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<HttpClient> client_;
  std::size_t log_start_ = 0;
};

TEST_F(Http2Test, AnswersComeOverHttp2AndLaterRequestsAreMultiplexed) {
  ASSERT_TRUE(vt::vault().webdav_url.starts_with("https://")) << vt::vault().webdav_url;
  EXPECT_FALSE(client_->multiplexes(url("/")));

  auto first = fetch(*client_, request("GET", "/Lisez-moi.txt"));
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(first->response.status, 200);
  EXPECT_EQ(first->response.http_version, HttpVersion::Http2);
  EXPECT_EQ(first->body, "Coffre de développement Ombrix.\n");
  EXPECT_TRUE(client_->multiplexes(url("/Famille/")));
  EXPECT_FALSE(client_->multiplexes("https://127.0.0.1:1/")) << "another origin";

  // The same requests again, now as streams of the multiplexer, and a listing.
  struct Case {
    const char* method;
    const char* path;
    std::uint16_t status;
    const char* body_holds;
  };
  const Case cases[] = {
      {"GET", "/Lisez-moi.txt", 200, "Coffre de développement Ombrix."},
      {"GET", "/Famille/Bienvenue.txt", 200, "Bienvenue dans le coffre"},
      {"PROPFIND", "/Famille/", 207, "/Famille/Bienvenue.txt"},
      {"GET", "/Famille/absent.txt", 404, ""},
      {"HEAD", "/Lisez-moi.txt", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Request sent =
        std::string(c.method) == "PROPFIND" ? listing(c.path) : request(c.method, c.path);
    auto answer = fetch(*client_, sent);
    ASSERT_TRUE(answer) << describe(answer.error());
    EXPECT_EQ(answer->response.status, c.status);
    EXPECT_EQ(answer->response.http_version, HttpVersion::Http2);
    EXPECT_NE(answer->body.find(c.body_holds), std::string::npos) << answer->body;
  }
  const auto head = logged("\"HEAD /Lisez-moi.txt HTTP/2.0\"", 1);
  ASSERT_EQ(head.size(), 1u);
}

TEST_F(Http2Test, RequestsInFlightFromSeveralThreadsShareOneConnection) {
  constexpr int kThreads = 8;
  const std::string folder = "/Famille/une-connexion";
  for (int i = 0; i < kThreads; ++i)
    vt::put_remote_file(folder + "/f" + std::to_string(i) + ".txt", "fichier " + std::to_string(i));
  warm_up();

  // Each thread's GET holds its handler until every thread has its answer's head: all of them
  // are then in flight at once.
  std::mutex mutex;
  std::condition_variable all_in;
  int heads = 0;
  std::atomic<int> gathered{0};
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto listed = fetch(*client_, listing(folder + "/"));
      if (!listed || listed->response.status != 207) {
        problems[i] = "listing: " +
                      (listed ? std::to_string(listed->response.status) : describe(listed.error()));
        return;
      }
      std::string body;
      ResponseHandler handler;
      handler.on_response = [&](const Response&) -> Status {
        std::unique_lock lock(mutex);
        ++heads;
        all_in.notify_all();
        if (all_in.wait_for(lock, 20s, [&] { return heads == kThreads; })) ++gathered;
        return ok();
      };
      handler.on_chunk = [&body](std::string_view chunk) {
        body.append(chunk);
        return ok();
      };
      auto got =
          client_->perform(request("GET", folder + "/f" + std::to_string(i) + ".txt"), handler);
      if (!got) {
        problems[i] = "GET: " + describe(got.error());
      } else if (got->http_version != HttpVersion::Http2 ||
                 body != "fichier " + std::to_string(i)) {
        problems[i] = "GET: unexpected answer " + body;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& problem : problems) EXPECT_EQ(problem, "");
  EXPECT_EQ(gathered.load(), kThreads) << "the answers were not in flight at once";

  std::vector<std::string> lines = logged(" " + folder + "/", 2 * kThreads);
  ASSERT_EQ(lines.size(), 2u * kThreads);
  std::set<std::string> ports;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string port, protocol;
    fields >> port >> protocol;
    EXPECT_EQ(protocol, "HTTP/2.0") << line;
    ports.insert(port);
  }
  EXPECT_EQ(ports.size(), 1u) << "connections (client ports) used: " << ports.size() << "\n"
                              << ::testing::PrintToString(lines);
}

TEST_F(Http2Test, TheDownloadBudgetWaitsOnTheCallerAndAStopRequestEndsTheExchange) {
  const std::string big(256 * 1024, 'x');
  vt::put_remote_file("/Famille/lent.bin", big);
  warm_up();

  // 1 KiB/s: the body's first piece waits for its budget far longer than the test runs.
  auto limits = std::make_shared<TransferLimits>();
  limits->set(1, std::nullopt);
  std::stop_source stop;
  const HttpClient limited = client_->with_limits(limits).with_stop(stop.get_token());

  std::mutex mutex;
  std::condition_variable changed;
  bool head_seen = false;
  std::size_t received = 0;
  tl::expected<Response, HttpFailure> result = tl::unexpected(HttpFailure{});
  std::thread download([&] {
    ResponseHandler handler;
    handler.on_response = [&](const Response&) -> Status {
      std::scoped_lock lock(mutex);
      head_seen = true;
      changed.notify_all();
      return ok();
    };
    handler.on_chunk = [&](std::string_view chunk) -> Status {
      std::scoped_lock lock(mutex);
      received += chunk.size();
      return ok();
    };
    Request sent = request("GET", "/Famille/lent.bin");
    sent.file_transfer();
    result = limited.perform(sent, handler);
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return head_seen; }));
  }

  // Meanwhile the other streams of the connection go on.
  auto other = fetch(*client_, request("GET", "/Famille/Bienvenue.txt"));
  ASSERT_TRUE(other) << describe(other.error());
  EXPECT_EQ(other->response.http_version, HttpVersion::Http2);
  EXPECT_NE(other->body.find("Bienvenue"), std::string::npos);
  auto listed = fetch(*client_, listing("/Famille/"));
  ASSERT_TRUE(listed) << describe(listed.error());
  EXPECT_EQ(listed->response.status, 207);

  stop.request_stop();
  download.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, HttpFailure::Stage::Handler) << describe(result.error());
  ASSERT_TRUE(result.error().error);
  EXPECT_EQ(result.error().error->message(), interrupted_error().message());
  EXPECT_LT(received, big.size());

  // A stop requested before the request is sent ends it at once too.
  auto again = fetch(client_->with_stop(stop.get_token()), request("GET", "/Lisez-moi.txt"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().stage, HttpFailure::Stage::Handler);
}

TEST_F(Http2Test, ABodyLargerThanTheQueueArrivesWholeWhileOtherStreamsGoOn) {
  // Bytes that differ from one offset to the next, so that a lost or repeated piece shows.
  std::string bytes(5 * kStreamQueueBytes + 12'345, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  vt::put_remote_file("/Famille/grand.bin", bytes);
  warm_up();

  // The caller takes the body at 4 MiB/s under a budget, slower than the connection brings it:
  // its queue fills and the stream is paused and resumed.
  auto limits = std::make_shared<TransferLimits>();
  limits->set(4096, std::nullopt);
  const HttpClient limited = client_->with_limits(limits);
  std::string body;
  std::size_t pieces = 0;
  tl::expected<Response, HttpFailure> result = tl::unexpected(HttpFailure{});
  std::thread download([&] {
    ResponseHandler handler;
    handler.on_chunk = [&](std::string_view chunk) {
      body.append(chunk);
      ++pieces;
      return ok();
    };
    Request sent = request("GET", "/Famille/grand.bin");
    sent.file_transfer();
    result = limited.perform(sent, handler);
  });
  for (int i = 0; i < 5; ++i) {
    auto small = fetch(*client_, request("GET", "/Lisez-moi.txt"));
    ASSERT_TRUE(small) << describe(small.error());
    EXPECT_EQ(small->response.status, 200);
  }
  download.join();
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->http_version, HttpVersion::Http2);
  ASSERT_EQ(body.size(), bytes.size());
  EXPECT_TRUE(body == bytes) << "the body differs";
  EXPECT_GT(pieces, 1u);
}

}  // namespace
}  // namespace ombrix::webdav
