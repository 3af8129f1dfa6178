// CloudClient against the development vault's web API: every action decoded from the real
// server, refusals mapped by the status table, unreadable answers reported with their action, and
// the token kept out of the log.
#include "support/vault.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud.hpp"
#include "support/log_capture.hpp"
#include "webdav/print_error.hpp"

namespace ombrix::cloud {
namespace {

using ::ombrix::testing::LogCapture;
using ::ombrix::testing::vault;
namespace vt = ::ombrix::testing;

// Fixture for the development vault: SetUp builds the client and uploads a file whose name has an
// accent, a space and '#'; TearDown drops scripted answers and deletes the file.
class CloudVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = CloudClient::create(vault().app_url, vault().token);
    ASSERT_TRUE(made) << made.error().diagnostic();
    // The client comes from a fallible factory, so the optional lets SetUp build it after
    // asserting success.
    client_.emplace(*made);
    vt::put_remote_file(kFile, "relevé");
  }
  void TearDown() override {
    // Answers forced with set_api_answer are cleared so they cannot leak into the next test.
    vt::clear_api_answers();
    vt::remove_remote(kFile);
  }

  const CloudClient& client() const { return *client_; }

  static constexpr const char* kFile = "/Famille/Partage é #1.pdf";
  std::optional<CloudClient> client_;
  // Request lines of successful calls are debug records.
  ::ombrix::testing::ScopedLogLevel requests_too_{log::Level::Debug};
  // Declared after the level guard, so the capture exists while the raised level is in force and
  // sees every call made in the test.
  LogCapture logs_;
};

// One pass over every action against the real server: the share made here is listed by links,
// revoked, and then absent.
TEST_F(CloudVaultTest, EveryActionDecodes) {
  auto space = client().space();
  ASSERT_TRUE(space) << space.error().diagnostic();
  EXPECT_EQ(space->id, vt::vault_setting("VAULT_SPACE_ID"));
  EXPECT_EQ(space->kind, "family");
  EXPECT_EQ(space->name, vt::vault_setting("VAULT_ORG"));

  // Only scope and level are set; the other options keep their defaults, which the sent body must
  // show as null or false.
  ShareOptions options;
  options.scope = LinkScope::External;
  options.level = LinkLevel::Download;
  auto share = client().share(kFile, options);
  ASSERT_TRUE(share) << share.error().diagnostic();
  // The filename answered is the last path component, with accent, space and '#' intact.
  EXPECT_EQ(share->filename, "Partage é #1.pdf");
  EXPECT_FALSE(share->url.empty());
  // The body carried every key, null where the page gave nothing.
  const auto sent = nlohmann::json::parse(vt::last_api_request("share"), nullptr, false);
  ASSERT_TRUE(sent.is_object());
  EXPECT_TRUE(sent.contains("expiryDays") && sent["expiryDays"].is_null());
  EXPECT_TRUE(sent.contains("password") && sent["password"].is_null());
  EXPECT_EQ(sent["requireEmail"], false);

  auto links = client().links(kFile);
  ASSERT_TRUE(links) << links.error().diagnostic();
  ASSERT_EQ(links->links.size(), 1u);
  const ShareLink& link = links->links[0];
  EXPECT_EQ(link.url, share->url);
  EXPECT_EQ(link.scope, LinkScope::External);
  EXPECT_EQ(link.level, LinkLevel::Download);
  // No expiry was given, so the listed link has none, and it has not been opened yet.
  EXPECT_EQ(link.expires_at, std::nullopt);
  EXPECT_EQ(link.access_count, 0);
  EXPECT_FALSE(link.has_password);
  ASSERT_TRUE(client().revoke_link(link.id));
  auto after = client().links(kFile);
  ASSERT_TRUE(after) << after.error().diagnostic();
  EXPECT_TRUE(after->links.empty());

  auto devices = client().devices();
  ASSERT_TRUE(devices) << devices.error().diagnostic();
  ASSERT_FALSE(devices->devices.empty());
  int current = 0;
  for (const Device& device : devices->devices) current += device.current ? 1 : 0;
  // Exactly one device is the current one.
  EXPECT_EQ(current, 1) << "the token's own device is the current one";

  auto storage = client().storage();
  ASSERT_TRUE(storage) << storage.error().diagnostic();
  EXPECT_GT(storage->used_bytes, 0u);
  ASSERT_TRUE(storage->quota_bytes.has_value());
  EXPECT_GE(*storage->quota_bytes, storage->used_bytes);

  auto processing = client().processing();
  ASSERT_TRUE(processing) << processing.error().diagnostic();
  EXPECT_FALSE(processing->processing.empty());

  auto guides = client().guides();
  ASSERT_TRUE(guides) << guides.error().diagnostic();
  ASSERT_FALSE(guides->guides.empty());
  // The first listed guide is fetched by its slug and must carry the same title.
  auto guide = client().guide(guides->guides[0].slug);
  ASSERT_TRUE(guide) << guide.error().diagnostic();
  EXPECT_EQ(guide->title, guides->guides[0].title);
  EXPECT_FALSE(guide->content.empty());

  // One log line per call, with its action, and never the token.
  EXPECT_EQ(logs_.matching("[space] → 200 OK").size(), 1u);
  // The guide line is matched in full, method and endpoint included.
  EXPECT_EQ(logs_.matching("POST " + client().endpoint() + " [guide] → 200 OK").size(), 1u);
  for (const auto& record : logs_.records())
    EXPECT_EQ(record.message.find(vault().token), std::string::npos) << record.message;
}

// Refusals from the real server go through the same status table: unknown guide, unknown file and
// unknown device are all not_found.
TEST_F(CloudVaultTest, RefusalsFollowTheStatusTable) {
  auto missing_guide = client().guide("guide-qui-n-existe-pas");
  ASSERT_FALSE(missing_guide);
  EXPECT_EQ(missing_guide.error(), AppError::not_found());

  auto missing_file = client().links("/Famille/absent.pdf");
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error(), AppError::not_found());

  const Status unknown_device = client().revoke_device("appareil-inconnu");
  ASSERT_FALSE(unknown_device);
  EXPECT_EQ(unknown_device.error(), AppError::not_found());

  // An unknown token is accepted at creation and refused by the server with unauthorized.
  auto stranger = CloudClient::create(vault().app_url, "jeton-inconnu");
  ASSERT_TRUE(stranger);
  auto refused = stranger->space();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::unauthorized());
}

TEST_F(CloudVaultTest, UnreadableAnswersNameTheirAction) {
  // The vault is told to answer this action with a JSON value cut off partway.
  vt::set_api_answer("devices", 200, R"({"devices": [{"id": )");
  auto devices = client().devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind(), ErrorKind::Protocol);
  EXPECT_TRUE(devices.error().text().starts_with("réponse de « devices » illisible : "))
      << devices.error().text();

  vt::set_api_answer("links", 200,
                     R"({"links":[{"id":"l","url":"u","scope":"internal","level":"edit",)"
                     R"("accessCount":1,"requireEmail":false,"hasPassword":false}]})");
  auto links = client().links(kFile);
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error(), AppError::protocol("réponse de « links » illisible : champ « level » : "
                                              "valeur « edit » inattendue (links[0])"));

  // A storage answer without quotaBytes is still readable and writes the quota as null.
  vt::set_api_answer("storage", 200, R"({"usedBytes":12})");
  auto storage = client().storage();
  ASSERT_TRUE(storage) << storage.error().diagnostic();
  EXPECT_EQ(storage->quota_bytes, std::nullopt);
  EXPECT_EQ(nlohmann::ordered_json(*storage).dump(), R"({"usedBytes":12,"quotaBytes":null})");

  vt::set_api_answer("revokeDevice", 200, "null");
  EXPECT_TRUE(client().revoke_device("n-importe-lequel"));
  vt::set_api_answer("revokeDevice", 200, "");
  const Status empty = client().revoke_device("n-importe-lequel");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("réponse de « revokeDevice » illisible : "));

  // A 401 carrying a readable body is still unauthorized, because the status is checked before the
  // body.
  vt::set_api_answer("space", 401, R"({"id":"s","kind":"family"})");
  EXPECT_EQ(client().space().error(), AppError::unauthorized());
}

}  // namespace
}  // namespace ombrix::cloud
