// A pass against a drive that refuses for a while (429, 503 with Retry-After): in front of the
// development vault's Apache, a proxy answers the first requests with 503 and passes the rest on.
// The pass waits and completes; a file the drive keeps refusing ends as a failure of its own
// while the rest of the pass goes on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/vault.hpp"
#include "sync/pass.hpp"
#include "sync/sync_fixture.hpp"
#include "webdav/request_pace.hpp"
#include "webdav/script_server.hpp"

namespace ombrix::sync {
namespace {

namespace vault = ::ombrix::testing;
using ::ombrix::testing::RecordedRequest;
using ::ombrix::testing::ScriptServer;
using testing::SyncFixture;

bool same_name(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Passes a request on to the vault's Apache and gives back its answer, whole.
std::string forward(const RecordedRequest& request) {
  const std::string& url = vault::vault().webdav_url;  // http://127.0.0.1:PORT
  const std::size_t colon = url.rfind(':');
  httplib::Client upstream("127.0.0.1", std::stoi(url.substr(colon + 1)));
  httplib::Request out;
  out.method = request.method;
  out.path = request.target;
  for (const auto& [name, value] : request.headers) {
    if (same_name(name, "Content-Length") || same_name(name, "Connection") ||
        same_name(name, "Expect"))
      continue;
    out.headers.emplace(name, value);
  }
  out.body = request.body;
  httplib::Response in;
  httplib::Error error = httplib::Error::Success;
  if (!upstream.send(out, in, error)) {
    return ScriptServer::response(502, "Bad Gateway", {{"Connection", "close"}});
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : in.headers) {
    if (same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding") ||
        same_name(name, "Connection") || same_name(name, "Keep-Alive"))
      continue;
    headers.emplace_back(name, value);
  }
  return ScriptServer::response(in.status, "Relayed", headers, in.body);
}

// The proxy: `refuse` says, for each request, whether it is answered 503 with that Retry-After.
class RefusingProxy {
 public:
  RefusingProxy(std::function<bool(const RecordedRequest&)> refuse, std::string retry_after)
      : refuse_(std::move(refuse)),
        retry_after_(std::move(retry_after)),
        server_([this](const RecordedRequest& request) {
          if (refuse_(request)) {
            ++refused_;
            return ScriptServer::response(503, "Service Unavailable",
                                          {{"Retry-After", retry_after_}});
          }
          return forward(request);
        }) {}

  std::string url() const { return server_.url(); }
  int refused() const { return refused_.load(); }

 private:
  std::function<bool(const RecordedRequest&)> refuse_;
  std::string retry_after_;
  std::atomic<int> refused_{0};
  ScriptServer server_;  // last: stopped first
};

class PaceTest : public SyncFixture {
 protected:
  PassContext through(const RefusingProxy& proxy) {
    Result<webdav::WebDavClient> proxied =
        webdav::WebDavClient::create(proxy.url(), vault::vault().username, vault::vault().token);
    EXPECT_TRUE(proxied) << proxied.error().message();
    PassContext context = this->context();
    context.client = *proxied;
    context.request_ceiling = 16;
    return context;
  }
};

// The first requests of the pass (its listing, then whatever comes next) are refused for a
// second; the pass waits, sends them again and brings both sides together.
TEST_F(PaceTest, APassCompletesAgainstADriveThatRefusesAtFirst) {
  for (int i = 0; i < 6; ++i)
    put_remote("bas/r" + std::to_string(i) + ".txt", "drive " + std::to_string(i));
  for (int i = 0; i < 4; ++i)
    write_local("l" + std::to_string(i) + ".txt", "local " + std::to_string(i));
  std::atomic<int> seen{0};
  RefusingProxy proxy([&seen](const RecordedRequest&) { return ++seen <= 3; }, "1");
  Result<PassSummary> summary = run_pass(through(proxy));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(proxy.refused(), 3);
  EXPECT_TRUE(summary->failures.empty());
  EXPECT_EQ(summary->downloaded, 6u);
  EXPECT_EQ(summary->uploaded, 4u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(read_local("bas/r" + std::to_string(i) + ".txt"), "drive " + std::to_string(i));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(vault::read_remote_file(remote("l" + std::to_string(i) + ".txt")),
              "local " + std::to_string(i));
  }
  // Everything agreed: the next pass, without refusals, has nothing to do.
  const PassSummary again = pass_ok();
  EXPECT_EQ(again.downloaded + again.uploaded, 0u);
}

// A drive that keeps refusing one file's upload: that file is a failure of its own, told in
// French, and the rest of the pass is done; the next pass, once the drive takes it, sends it.
TEST_F(PaceTest, AFileRefusedAgainAndAgainIsAFailureOfItsOwn) {
  write_local("refusé.txt", "pas encore");
  write_local("accepté.txt", "tout de suite");
  put_remote("distant.txt", "du drive");
  std::atomic<bool> refusing{true};
  RefusingProxy proxy(
      [&refusing](const RecordedRequest& request) {
        std::string target = request.target;
        for (char& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return refusing && request.method == "PUT" &&
               target.find("refus%c3%a9.txt") != std::string::npos;
      },
      "0");
  Result<PassSummary> summary = run_pass(through(proxy));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(proxy.refused(), webdav::kRefusedAttempts);
  ASSERT_EQ(summary->failures.size(), 1u);
  EXPECT_EQ(summary->failures[0].path, remote("refusé.txt"));
  EXPECT_EQ(summary->failures[0].message,
            "Le coffre refuse pour l'instant la demande (503), même après 5 essais : nouvel essai "
            "à la prochaine passe.");
  EXPECT_EQ(summary->uploaded, 1u);
  EXPECT_EQ(summary->downloaded, 1u);
  EXPECT_EQ(read_local("distant.txt"), "du drive");
  EXPECT_EQ(vault::read_remote_file(remote("accepté.txt")), "tout de suite");
  EXPECT_FALSE(vault::remote_exists(remote("refusé.txt")));

  refusing = false;
  Result<PassSummary> next = run_pass(through(proxy));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->failures.empty());
  EXPECT_EQ(next->uploaded, 1u);
  EXPECT_EQ(vault::read_remote_file(remote("refusé.txt")), "pas encore");
}

}  // namespace
}  // namespace ombrix::sync
