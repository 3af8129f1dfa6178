// WebDavClient against the development vault (Apache mod_dav on loopback): listings, names that
// need encoding, the status table as a real server uses it, the read-only zone, and credentials
// kept out of the log.
#include "support/vault.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "webdav/client.hpp"
#include "webdav/http_client.hpp"
#include "webdav/print_error.hpp"

namespace ombrix::webdav {
namespace {

using ::ombrix::testing::LogCapture;
using ::ombrix::testing::TempDir;
using ::ombrix::testing::vault;
namespace vt = ::ombrix::testing;

// Every record of the whole run, at debug level (listings included), both captured and written
// to a log file; at the end neither may hold the token or the Basic credentials.
class CredentialsNeverLogged : public ::testing::Environment {
 public:
  // Runs once, before any test of the binary. The debug level makes listings and requests get
  // logged, so the check at the end covers the most verbose output.
  void SetUp() override {
    log::set_level(log::Level::Debug);
    log_file_ = dir_.path() / "ombrix.log";
    log::open_file(log_file_);
    // The capture is created after the file is opened; it holds every record from here until
    // TearDown.
    capture_ = std::make_unique<LogCapture>();
  }

  void TearDown() override {
    const vt::Vault& v = vault();
    // Three forms of the secret are searched for: the raw token, the whole Authorization value,
    // and that value with its first six characters dropped. The last form catches the encoded part
    // when it is logged without a six-character scheme word such as "Basic ".
    const std::string secrets[] = {v.token, basic_authorization(v.username, v.token),
                                   basic_authorization(v.username, v.token).substr(6)};
    std::ifstream in(log_file_);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Finding PROPFIND proves the file really received records; an empty file would otherwise pass
    // the searches trivially.
    EXPECT_NE(text.find("PROPFIND"), std::string::npos) << "the log file was not written";
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "credentials in the log file";
      for (const auto& record : capture_->records())
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    // An empty capture would likewise make the inner loop above vacuous.
    EXPECT_FALSE(capture_->records().empty());
    capture_.reset();
  }

 private:
  TempDir dir_;
  std::filesystem::path log_file_;
  std::unique_ptr<LogCapture> capture_;
};

// Initialising a namespace-scope constant registers the environment before the tests run; the
// pointer itself is never read.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new CredentialsNeverLogged);  // gtest owns it

// Each test works in its own folder of the writable zone, made fresh and removed afterwards.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const vt::Vault& v = vault();
    // A failed ASSERT in SetUp skips the test body, so client() is only reached with a client in
    // place.
    auto made = WebDavClient::create(v.webdav_url, v.username, v.token);
    ASSERT_TRUE(made) << made.error().diagnostic();
    client_.emplace(*made);
    // Each test gets a folder named after itself, so tests share no remote state. Removing the
    // folder first clears anything left by an interrupted earlier run.
    folder_ =
        v.writable_zone + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    vt::remove_remote(folder_);
    vt::make_remote_folder(folder_);
  }
  void TearDown() override { vt::remove_remote(folder_); }

  const WebDavClient& client() const { return *client_; }

  // Held in an optional so it can be filled from create() in SetUp rather than at construction.
  std::optional<WebDavClient> client_;
  std::string folder_;
  TempDir local_;
};

// Sorting makes comparisons independent of the order the server lists entries in.
std::vector<std::string> names_of(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Over plain http the answers come over HTTP/1.1 and nothing is multiplexed: each exchange keeps
// its own handle and the connections of the keep-alive cache.
TEST_F(VaultTest, PlainHttpAnswersOverHttp11WithoutMultiplexing) {
  const vt::Vault& v = vault();
  ASSERT_TRUE(v.webdav_url.starts_with("http://")) << v.webdav_url;
  auto http = HttpClient::create();
  ASSERT_TRUE(http) << http.error().diagnostic();
  // Two rounds are run, so a second exchange on the same HttpClient, after the first has finished,
  // is covered as well.
  for (int round = 0; round < 2; ++round) {
    Request sent("GET", v.webdav_url + "/Lisez-moi.txt");
    sent.authorization(basic_authorization(v.username, v.token));
    // Goes through HttpClient directly rather than WebDavClient, so the negotiated HTTP version
    // can be seen.
    auto answer = http->perform(sent, {});
    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->http_version, HttpVersion::Http1_1);
    EXPECT_FALSE(http->multiplexes(v.webdav_url + "/"));
  }
}

TEST_F(VaultTest, ListingRemovesTheFolderAtDepthOneAndKeepsItAtDepthZero) {
  vt::put_remote_file(folder_ + "/a.txt", "abc");
  // A fixed mtime lets the file entry be compared field by field below.
  vt::set_remote_mtime(folder_ + "/a.txt", 1700000000);
  vt::make_remote_folder(folder_ + "/Sous-dossier");

  // Both spellings, with and without a trailing slash, must drop the folder itself: the result has
  // two children, not three.
  for (const std::string& asked : {folder_, folder_ + "/"}) {
    SCOPED_TRACE(asked);
    auto children = client().propfind(asked, 1);
    ASSERT_TRUE(children) << children.error().diagnostic();
    ASSERT_EQ(children->size(), 2u);
    std::sort(children->begin(), children->end(),
              [](const RemoteEntry& a, const RemoteEntry& b) { return a.path < b.path; });
    EXPECT_EQ((*children)[0].path, folder_ + "/Sous-dossier");
    EXPECT_TRUE((*children)[0].is_dir);
    EXPECT_EQ((*children)[0].size, std::nullopt) << "a folder has no size";
    EXPECT_TRUE((*children)[0].last_modified.has_value());
    // Only the etag is copied from the result, since the server chooses it. The other fields are
    // the full path, the name, a file, 3 bytes for "abc" and the mtime set above.
    EXPECT_EQ((*children)[1], (RemoteEntry{folder_ + "/a.txt", "a.txt", false, 3, 1700000000,
                                           (*children)[1].etag}));
  }

  auto itself = client().propfind(folder_, 0);
  ASSERT_TRUE(itself) << itself.error().diagnostic();
  ASSERT_EQ(itself->size(), 1u);
  EXPECT_EQ((*itself)[0].path, folder_);
  EXPECT_TRUE((*itself)[0].is_dir);

  auto file = client().stat(folder_ + "/a.txt");
  ASSERT_TRUE(file) << file.error().diagnostic();
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ((*file)->size, 3u);
  // An absent path comes back as a not_found error, not as an empty optional.
  auto missing = client().stat(folder_ + "/absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::not_found());

  // The root at depth 1 lists the zones, not itself.
  auto zones = client().propfind("/", 1);
  ASSERT_TRUE(zones) << zones.error().diagnostic();
  for (const auto& zone : *zones) EXPECT_NE(zone.path, "/");
  const auto names = names_of(*zones);
  // Famille and Archives are zones of the development vault.
  EXPECT_TRUE(std::find(names.begin(), names.end(), "Famille") != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "Archives") != names.end());
}

TEST_F(VaultTest, NamesRoundTripThroughPutPropfindAndMove) {
  // The names hold spaces, accents, URL-reserved characters, a percent sign, brackets and
  // non-Latin scripts. Each must be encoded on the way out and decoded in listings.
  const std::vector<std::string> names = {
      "a b.txt",      "Relevé été.pdf",     "dièse #1.txt",     "question ?.txt",
      "100% sûr.txt", "[crochets] {x}.txt", "Ünïcödé 日本.txt", "a+b=c&d;e.txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    vt::write_file(local_ / "upload.bin", "contenu de " + name);
    const Status put = client().put(folder_ + "/" + name, local_ / "upload.bin");
    ASSERT_TRUE(put) << put.error().diagnostic();
    // Reads the file back through the test helper, independently of the client under test.
    EXPECT_EQ(vt::read_remote_file(folder_ + "/" + name), "contenu de " + name);
  }
  auto listed = client().propfind(folder_, 1);
  ASSERT_TRUE(listed) << listed.error().diagnostic();
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_of(*listed), expected);
  // The path must be the folder joined with the decoded name, never a percent-encoded form.
  for (const auto& entry : *listed) EXPECT_EQ(entry.path, folder_ + "/" + entry.name);

  std::vector<std::string> renamed;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // false means no overwrite. The accented prefix makes both the source and the destination URLs
    // need encoding.
    const Status moved =
        client().move_to(folder_ + "/" + name, folder_ + "/déplacé " + name, false);
    ASSERT_TRUE(moved) << moved.error().diagnostic();
    EXPECT_FALSE(vt::remote_exists(folder_ + "/" + name));
    EXPECT_EQ(vt::read_remote_file(folder_ + "/déplacé " + name), "contenu de " + name);
    renamed.push_back("déplacé " + name);
  }
  auto after = client().propfind(folder_, 1);
  ASSERT_TRUE(after) << after.error().diagnostic();
  std::sort(renamed.begin(), renamed.end());
  EXPECT_EQ(names_of(*after), renamed);

  // GET streams the same bytes back.
  std::string body;
  std::optional<std::uint64_t> announced;
  ResponseHandler handler;
  // on_response receives the headers before any chunk arrives; the content length announced there
  // must equal the bytes received.
  handler.on_response = [&](const Response& response) {
    announced = response.content_length();
    return ok();
  };
  handler.on_chunk = [&](std::string_view chunk) {
    body.append(chunk);
    return ok();
  };
  auto got = client().get(folder_ + "/déplacé Relevé été.pdf", handler);
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(body, "contenu de Relevé été.pdf");
  EXPECT_EQ(announced, body.size());
}

TEST_F(VaultTest, ServerRefusalsMapToTheirKinds) {
  vt::make_remote_folder(folder_ + "/Existant");
  vt::put_remote_file(folder_ + "/source.txt", "source");
  vt::put_remote_file(folder_ + "/cible.txt", "cible");
  vt::write_file(local_ / "f.txt", "x");

  // MKCOL on an existing folder gives already_exists. A missing intermediate folder gives
  // missing_parent, for MKCOL and PUT alike.
  EXPECT_EQ(client().mkcol(folder_ + "/Existant").error(), AppError::already_exists());
  EXPECT_EQ(client().mkcol(folder_ + "/Manquant/Enfant").error(), AppError::missing_parent());
  EXPECT_EQ(client().put(folder_ + "/Manquant/f.txt", local_ / "f.txt").error(),
            AppError::missing_parent());

  // A MOVE without overwrite onto an existing target gives already_exists and leaves both files
  // unchanged.
  EXPECT_EQ(client().move_to(folder_ + "/source.txt", folder_ + "/cible.txt", false).error(),
            AppError::already_exists());
  EXPECT_EQ(vt::read_remote_file(folder_ + "/source.txt"), "source") << "nothing changed";
  EXPECT_EQ(vt::read_remote_file(folder_ + "/cible.txt"), "cible");
  // Apache answers 500 to a MOVE under a missing folder (other servers 409): an error either way,
  // and nothing moves.
  EXPECT_FALSE(client().move_to(folder_ + "/source.txt", folder_ + "/Manquant/x.txt", false));
  // The source is still present after the refused move.
  EXPECT_TRUE(vt::remote_exists(folder_ + "/source.txt"));
  // With overwrite set to true, the same move succeeds and the target then holds the source's
  // content.
  ASSERT_TRUE(client().move_to(folder_ + "/source.txt", folder_ + "/cible.txt", true));
  EXPECT_EQ(vt::read_remote_file(folder_ + "/cible.txt"), "source");

  EXPECT_EQ(client().remove(folder_ + "/absent.txt").error(), AppError::not_found());
  ASSERT_TRUE(client().mkcol(folder_ + "/Nouveau"));
  vt::put_remote_file(folder_ + "/Nouveau/dedans.txt", "d");
  // Removing a folder also removes what it contains.
  ASSERT_TRUE(client().remove(folder_ + "/Nouveau"));
  EXPECT_FALSE(vt::remote_exists(folder_ + "/Nouveau"));

  // A file the server is still analysing.
  const std::string locked = folder_ + "/" + vt::kLockedPrefix + "scan.pdf";
  vt::put_remote_file(locked, "scan");
  EXPECT_EQ(client().put(locked, local_ / "f.txt").error(), AppError::locked());
  EXPECT_EQ(client().get(locked, {}).error(), AppError::locked());

  // Wrong credentials.
  auto stranger = WebDavClient::create(vault().webdav_url, vault().username, "not-the-token");
  // create succeeds with a wrong token, so the credentials are only checked once a request is
  // made.
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->stat(folder_).error(), AppError::unauthorized());
}

TEST_F(VaultTest, ReadOnlyZoneRefusesWritesAndSaysSoInAllow) {
  const vt::Vault& v = vault();
  vt::write_file(local_ / "f.txt", "x");
  EXPECT_EQ(client().put(v.readonly_zone + "/nouveau.txt", local_ / "f.txt").error(),
            AppError::read_only());
  EXPECT_EQ(client().mkcol(v.readonly_zone + "/Nouveau").error(), AppError::read_only());
  EXPECT_FALSE(vt::remote_exists(v.readonly_zone + "/nouveau.txt"));

  // A raw OPTIONS request goes through request() and send(). The read-only zone's Allow header
  // must omit PUT but still list PROPFIND.
  auto readonly = client().send(client().request("OPTIONS", v.readonly_zone));
  ASSERT_TRUE(readonly) << readonly.error().diagnostic();
  const std::optional<std::string> allow = readonly->header("Allow");
  ASSERT_TRUE(allow.has_value());
  EXPECT_EQ(allow->find("PUT"), std::string::npos) << *allow;
  EXPECT_NE(allow->find("PROPFIND"), std::string::npos) << *allow;

  // The writable zone serves as the contrast: its Allow header does list PUT.
  auto writable = client().send(client().request("OPTIONS", v.writable_zone));
  ASSERT_TRUE(writable) << writable.error().diagnostic();
  ASSERT_TRUE(writable->header("Allow").has_value());
  EXPECT_NE(writable->header("Allow")->find("PUT"), std::string::npos);

  // Reading is allowed there.
  auto listed = client().propfind(v.readonly_zone + "/Relevés 2023", 1);
  ASSERT_TRUE(listed) << listed.error().diagnostic();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Relevé janvier.txt");
}

TEST_F(VaultTest, EmptyAndChunkedUploads) {
  vt::write_file(local_ / "empty.txt", "");
  ASSERT_TRUE(client().put(folder_ + "/empty.txt", local_ / "empty.txt"));
  EXPECT_TRUE(vt::remote_exists(folder_ + "/empty.txt"));
  EXPECT_EQ(vt::read_remote_file(folder_ + "/empty.txt"), "");

  std::string content;
  // One MiB of bytes from i*7 mod 256. Because 7 is odd, every value from 0 to 255 appears; for
  // example i=37 gives 259 mod 256 = 3. Binary content, zeros included, must therefore survive the
  // upload.
  for (int i = 0; i < 1'048'576; ++i) content += static_cast<char>(i * 7 % 256);
  vt::write_file(local_ / "data.bin", content);
  std::uint64_t seen = 0;
  std::vector<std::size_t> blocks;
  // The callback sees each block as it is sent, and their sizes must add up to the file size.
  ASSERT_TRUE(client().put(folder_ + "/data.bin", local_ / "data.bin", [&](std::string_view chunk) {
    seen += chunk.size();
    blocks.push_back(chunk.size());
  }));
  EXPECT_EQ(seen, content.size());
  // The file is read in blocks of at least 64 KiB (the last one may be shorter).
  ASSERT_FALSE(blocks.empty());
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_GE(blocks[i], 64u * 1024);
  // Every block but the last is at least 64 KiB, so 1 MiB fits in at most 1048576 / 65536 = 16
  // blocks.
  EXPECT_LE(blocks.size(), 16u);
  EXPECT_EQ(vt::read_remote_file(folder_ + "/data.bin"), content);
  // The size the server reports must match the local content too.
  auto listed = client().stat(folder_ + "/data.bin");
  ASSERT_TRUE(listed && listed->has_value());
  EXPECT_EQ((*listed)->size, content.size());
}

}  // namespace
}  // namespace ombrix::webdav
