// HTTPS keeps libcurl's full certificate and host-name checks, and OMBRIX_CA_FILE adds a private
// authority. A TLS server of cpp-httplib on loopback presents certificates made here.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/self_signed_certificate.hpp"
#include "support/temp_dir.hpp"
#include "webdav/client.hpp"
#include "webdav/print_error.hpp"

namespace ombrix::webdav {
namespace {

using ::ombrix::testing::TempDir;

// A self-signed certificate for the given subject alternative names ("DNS:localhost,IP:...").
struct Certificate : ::ombrix::testing::SelfSignedCertificate {
  explicit Certificate(const std::string& alt_names)
      : SelfSignedCertificate("Ombrix test", alt_names) {}
};

// An HTTPS server on a free loopback port answering every GET with 200, stopped on destruction.
class TlsServer {
 public:
  // Serves the given certificate and key; binding here, before the listen thread starts, makes
  // port() valid as soon as the constructor returns.
  explicit TlsServer(const Certificate& certificate)
      : server_(certificate.cert(), certificate.key()) {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret stuff", "text/plain");
    });
    // bind_to_any_port lets the system pick a free port, so runs that overlap do not collide on a
    // fixed one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping works only once the accept loop runs: wait for it (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If the accept loop has not started within ten seconds, the constructor returns anyway
    // instead of hanging the test.
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  ~TlsServer() {
    // stop() has to come before join(), because listen_after_bind only returns once the server is
    // stopped.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class TlsTest : public ::testing::Test {
 protected:
  // Clears the variable so a CA file set by one test does not carry over into the next.
  void TearDown() override { unsetenv("OMBRIX_CA_FILE"); }

  // Builds a new client on each call, so an OMBRIX_CA_FILE set just before is taken into account.
  // The result is ok only when the GET completes and the streamed body equals the text the server
  // sends.
  Status fetch(const std::string& base) {
    auto client = WebDavClient::create(base, "u", "p");
    // A failure of create, such as an unreadable CA file, is returned as it is.
    if (!client) return client.error();
    std::string body;
    ResponseHandler handler;
    handler.on_chunk = [&body](std::string_view chunk) {
      body.append(chunk);
      return ok();
    };
    OMBRIX_TRY(client->get("/a.txt", handler));
    if (body != "secret stuff") return AppError::other("unexpected body");
    return ok();
  }

  TempDir dir_;
};

TEST_F(TlsTest, UnknownAuthorityIsRefusedUnlessNamedInTheCaFile) {
  const Certificate certificate("DNS:localhost,IP:127.0.0.1");
  TlsServer server(certificate);
  const std::string by_ip = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string by_name = "https://localhost:" + std::to_string(server.port());

  // No CA file is set yet, so the self-signed certificate has no known authority and the handshake
  // must fail as a network error that mentions the certificate.
  const Status untrusted = fetch(by_ip);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::Network) << untrusted.error().diagnostic();
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos);

  certificate.write_pem(dir_ / "ca.pem");
  // The last argument 1 overwrites any value already set.
  setenv("OMBRIX_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
  // Once the certificate is named as an authority, both the IP and the DNS alternative names must
  // verify. This shows host-name checking still runs for each form.
  const Status trusted = fetch(by_ip);
  EXPECT_TRUE(trusted) << trusted.error().diagnostic();
  const Status trusted_by_name = fetch(by_name);
  EXPECT_TRUE(trusted_by_name) << trusted_by_name.error().diagnostic();
}

TEST_F(TlsTest, HostNameMustMatchTheCertificate) {
  // The certificate names only a DNS host and not 127.0.0.1. Even with its authority trusted, a
  // connection by IP must be refused on the host name.
  const Certificate certificate("DNS:drive.ombrix.example");
  TlsServer server(certificate);
  certificate.write_pem(dir_ / "ca.pem");
  setenv("OMBRIX_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
  const Status mismatch = fetch("https://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::Network) << mismatch.error().diagnostic();
  EXPECT_NE(mismatch.error().text().find("host name"), std::string::npos);
}

TEST_F(TlsTest, UnreadableCaFileFailsTheClient) {
  // The path lies inside the temporary directory but is never written.
  setenv("OMBRIX_CA_FILE", (dir_ / "absent.pem").c_str(), 1);
  // The failure comes from create, before any connection is made, so no server is needed. Its kind
  // is Other, not Network.
  auto client = WebDavClient::create("https://drive.ombrix.example", "u", "p");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(client.error().text().starts_with("client HTTP : ")) << client.error().text();
}

}  // namespace
}  // namespace ombrix::webdav
