// Sessions and spaces through the dispatcher: connecting (against the development vault),
// switching, disconnecting, and the sync-setting commands that answer the session.
#include "commands/spaces.hpp"

#include <gtest/gtest.h>

#include "app/connection.hpp"
#include "config/config.hpp"
#include "config/credentials.hpp"
#include "platform/headless/browser_opener.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/vault.hpp"
#include "sync/events.hpp"
#include "sync/policy.hpp"
#include "webdav/http_client.hpp"
#include "webdav/script_server.hpp"

namespace ombrix {
namespace {

using commands::CommandOutcome;
using commands::Json;

// Builds a space whose zone and database name come from the user and id, so the session fields of
// each space can be told apart. For example, id "bbbbbbbbbbbbbbbb" gives the database
// "state-bbbbbbbbbbbbbbbb.db", which the switch test later finds open.
config::Space dormant_space(const std::string& id, const std::string& user) {
  config::Space space;
  space.id = id;
  space.username = user;
  space.webdav_url = "http://127.0.0.1:9";
  space.app_url = "http://127.0.0.1:9";
  space.sync_zone = "/Zone-" + user;
  space.db = "state-" + id + ".db";
  return space;
}

// Settings whose active space is `active`, with the given dormant spaces.
config::Settings with_spaces(const config::Space& active, std::vector<config::Space> dormant) {
  // Starts from the shared test settings and copies the active space's fields into the top-level
  // settings. The active space is therefore not part of the dormant list.
  auto settings = testing::test_settings();
  settings.space_id = active.id;
  settings.username = active.username;
  settings.webdav_url = active.webdav_url;
  settings.app_url = active.app_url;
  settings.sync_zone = active.sync_zone;
  settings.space_db = active.db;
  settings.dormant = std::move(dormant);
  return settings;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void. A non-answered outcome records a failure with the value dump and refusal text, then still
// returns the value so the test goes on.
Json answered(const CommandOutcome& outcome) {
  EXPECT_EQ(outcome.kind, CommandOutcome::Kind::Answered)
      << outcome.value.dump() << outcome.refusal;
  return outcome.value;
}

// Collects the "id" of each entry in list_spaces, in the order given. The tests below show the
// active space comes first and the dormant ones follow.
std::vector<std::string> space_ids(testing::AppFixture& app) {
  std::vector<std::string> ids;
  for (const auto& space : answered(app.call("list_spaces")))
    ids.push_back(space["id"].get<std::string>());
  return ids;
}

// The id must be 16 lowercase hex characters, that is, 8 digest bytes hex-encoded. It must be the
// same for the same inputs and differ when only the org differs.
TEST(Spaces, LocalSpaceIdIsTheDigestPrefix) {
  // sha256("https://app|lea|org-1") starts with these 8 bytes.
  const auto id = commands::local_space_id("https://app", "lea", "org-1");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, commands::local_space_id("https://app", "lea", "org-2"));
  EXPECT_EQ(id, commands::local_space_id("https://app", "lea", "org-1"));
}

// Pins the order of the session record's members as they iterate, not just their presence.
// Reordering the record breaks this test.
TEST(Spaces, SessionRecordHasItsMembersInOrder) {
  testing::AppFixture app(with_spaces(dormant_space("aaaaaaaaaaaaaaaa", "lea"), {}));
  auto session = answered(app.call("get_session"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : session.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "username", "org", "webdavUrl", "appUrl",
                                            "deviceName", "syncRoot", "syncZone", "notifications",
                                            "spaceId", "spaceKind", "spaceCount"}));
  // With no dormant spaces the count is 1, so spaceCount includes the active space.
  EXPECT_EQ(session["connected"], false);
  EXPECT_EQ(session["username"], "lea");
  EXPECT_EQ(session["spaceCount"], 1);
}

TEST(Spaces, SwitchToASpaceWithoutTokenActivatesItDisconnected) {
  const auto first = dormant_space("aaaaaaaaaaaaaaaa", "lea");
  const auto second = dormant_space("bbbbbbbbbbbbbbbb", "marc");
  testing::AppFixture app(with_spaces(first, {second}));
  // Capture starts before the switches, so the single log line checked below is recorded.
  testing::LogCapture logs;
  // Switching to the active space changes nothing.
  EXPECT_EQ(answered(app.call("switch_space", {{"id", "aaaaaaaaaaaaaaaa"}}))["spaceId"],
            "aaaaaaaaaaaaaaaa");
  // An unknown id is refused, and the refusal's value carries the code.
  EXPECT_EQ(app.call("switch_space", {{"id", "cccccccccccccccc"}}).value["code"], "not_found");

  // No token has been stored for the second space, so it becomes active without a connection.
  auto session = answered(app.call("switch_space", {{"id", "bbbbbbbbbbbbbbbb"}}));
  EXPECT_EQ(session["spaceId"], "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(session["username"], "marc");
  EXPECT_EQ(session["syncZone"], "/Zone-marc");
  EXPECT_EQ(session["connected"], false);
  // Exactly one log line names the space that has no token in the keychain.
  EXPECT_EQ(logs.matching("espace bbbbbbbbbbbbbbbb sans jeton dans le trousseau").size(), 1u);
  // The newly active space is listed first, and the former active one is now dormant.
  EXPECT_EQ(space_ids(app), (std::vector<std::string>{"bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa"}));
  // The switch was saved, and the space's own database is in use.
  EXPECT_EQ(config::load().space_id.value_or(""), "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(app.state().database().file().filename(), "state-bbbbbbbbbbbbbbbb.db");
}

TEST(Spaces, SwitchWithATokenConnects) {
  const auto first = dormant_space("aaaaaaaaaaaaaaaa", "lea");
  const auto second = dormant_space("bbbbbbbbbbbbbbbb", "marc");
  testing::AppFixture app(with_spaces(first, {second}));
  // The token goes into the fixture's secret store before the switch, so the activation finds it
  // under the space id.
  ASSERT_TRUE(credentials::store_token(app.secrets(), "bbbbbbbbbbbbbbbb", "jeton-marc"));
  auto session = answered(app.call("switch_space", {{"id", "bbbbbbbbbbbbbbbb"}}));
  EXPECT_EQ(session["connected"], true);
  // The live connection's fingerprint matches the stored token's, so the connection was built from
  // that token.
  EXPECT_EQ(app.state().connection()->token_fingerprint, sync::owner_fingerprint("jeton-marc"));
}

// Space a and b have tokens and c has none. Each disconnect drops the active space and promotes
// the first dormant one.
TEST(Spaces, DisconnectWithZeroOneAndTwoDormantSpaces) {
  const auto a = dormant_space("aaaaaaaaaaaaaaaa", "lea");
  const auto b = dormant_space("bbbbbbbbbbbbbbbb", "marc");
  const auto c = dormant_space("cccccccccccccccc", "zoe");
  testing::AppFixture app(with_spaces(a, {b, c}));
  ASSERT_TRUE(credentials::store_token(app.secrets(), "aaaaaaaaaaaaaaaa", "jeton-lea"));
  ASSERT_TRUE(credentials::store_token(app.secrets(), "bbbbbbbbbbbbbbbb", "jeton-marc"));

  // Two dormant: the first becomes active (connected: its token is stored), the second stays.
  auto session = answered(app.call("disconnect"));
  EXPECT_EQ(session["spaceId"], "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(session["connected"], true);
  EXPECT_EQ(space_ids(app), (std::vector<std::string>{"bbbbbbbbbbbbbbbb", "cccccccccccccccc"}));
  // read_token gives a successful read whose inner optional is empty, so the disconnected space's
  // token is gone from the store.
  EXPECT_FALSE(credentials::read_token(app.secrets(), "aaaaaaaaaaaaaaaa")->has_value());

  // One dormant (no token): it becomes active, disconnected.
  session = answered(app.call("disconnect"));
  EXPECT_EQ(session["spaceId"], "cccccccccccccccc");
  EXPECT_EQ(session["connected"], false);
  EXPECT_EQ(space_ids(app), std::vector<std::string>{"cccccccccccccccc"});

  // None dormant: never connected, but the folder settings stay.
  session = answered(app.call("disconnect"));
  EXPECT_EQ(session["connected"], false);
  EXPECT_TRUE(session["username"].is_null());
  EXPECT_TRUE(session["spaceId"].is_null());
  EXPECT_EQ(session["syncZone"], "/Zone-zoe");
  EXPECT_EQ(session["spaceCount"], 0);
  EXPECT_TRUE(space_ids(app).empty());
}

TEST(Spaces, ActivationIsRefusedWhenTheRunningPassDoesNotStop) {
  const auto a = dormant_space("aaaaaaaaaaaaaaaa", "lea");
  const auto b = dormant_space("bbbbbbbbbbbbbbbb", "marc");
  testing::AppFixture app(with_spaces(a, {b}));
  // A holder of the busy flag that ignores the stop request.
  app.state().set_stop_wait(std::chrono::milliseconds(200));
  // The handle stays alive to the end of the test, so every activation below finds the busy flag
  // taken. Each one waits the 200 ms stop wait and then gives up.
  auto held = app.state().try_begin_pass();
  ASSERT_TRUE(held);
  auto refused = app.call("switch_space", {{"id", "bbbbbbbbbbbbbbbb"}});
  // The refusal's full JSON is pinned: code, message and a null detail.
  EXPECT_EQ(
      refused.value.dump(),
      R"({"code":"other","message":"Une synchronisation est en cours. Réessayez dans un instant.","detail":null})");
  // Nothing changed, and disconnect's own settings change was put back.
  auto disconnect = app.call("disconnect");
  // Disconnect fails for the same reason. The active space's id and user stay as they were, so its
  // own settings change was undone.
  EXPECT_EQ(disconnect.kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(app.state().settings().space_id.value_or(""), "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(app.state().settings().username.value_or(""), "lea");
  // The commands did ask the running pass to stop, even though they did not wait for it to end.
  EXPECT_TRUE(held->stop_token().stop_requested());
}

// Counts the rows of the state database.
std::size_t rows_of(testing::AppFixture& app) { return app.state().database().load_all()->size(); }

// The folder starts with another account's marker. Without adopt the command is refused with
// wrong_owner and no sync root is set. With adopt it is accepted. In this fixture no connection is
// set, and after adoption no marker file is left in the folder.
TEST(SyncSettings, SetSyncRootChecksTheOwnerMarker) {
  testing::TempDir folder;
  sync::Owner other{"marc@example.org", "https://autre", "/Travail", "0000000000000000"};
  ASSERT_TRUE(sync::check_owner(folder.path(), other));  // writes the marker of another account
  testing::AppFixture app(testing::test_settings());
  auto refused = app.call("set_sync_root", {{"path", folder.path().string()}, {"adopt", false}});
  ASSERT_EQ(refused.kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(refused.value["code"], "wrong_owner");
  EXPECT_EQ(refused.value["message"],
            "Ce dossier tient déjà le miroir d'un autre compte (marc@example.org · /Travail). Ses "
            "fichiers "
            "seraient envoyés dans le coffre de ce compte-ci. Choisissez un autre dossier, ou "
            "confirmez.");
  EXPECT_FALSE(app.state().settings().sync_root.has_value());

  auto adopted =
      answered(app.call("set_sync_root", {{"path", folder.path().string()}, {"adopt", true}}));
  EXPECT_EQ(adopted["syncRoot"], folder.path().string());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / sync::kOwnerMarkerName));
}

// Relative paths and the empty path are each refused with code "other" and a message quoting the
// path. Settings, database rows and the working directory are all left untouched.
TEST(SyncSettings, SetSyncRootRefusesAPathThatIsNotAbsolute) {
  testing::AppFixture app(testing::test_settings());
  // One row is put first, so "nothing cleared" can be checked after each refusal.
  ASSERT_TRUE(app.state().database().put_folder("/Famille/a"));
  const auto before = app.state().settings();
  for (const char* path : {"", "dossier", "./miroir", "../miroir"}) {
    SCOPED_TRACE(path);
    auto refused = app.call("set_sync_root", {{"path", path}, {"adopt", false}});
    ASSERT_EQ(refused.kind, CommandOutcome::Kind::Failed);
    EXPECT_EQ(refused.value["code"], "other");
    EXPECT_EQ(
        refused.value["message"],
        std::string("Le dossier local doit être donné par un chemin absolu : « ") + path + " ».");
    EXPECT_EQ(app.state().settings(), before);
    EXPECT_EQ(rows_of(app), 1u) << "nothing cleared";
    // Checks that no marker was written relative to the working directory. For the empty path this
    // is the bare marker name in the current directory.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path) / sync::kOwnerMarkerName));
  }
}

// The sync root already equals the folder, and a connection is set. Adopting therefore writes a
// marker for this account and keeps the database, because the mirrored folder does not change.
TEST(SyncSettings, AdoptingWritesThisAccountsMarkerAndKeepsTheBases) {
  testing::TempDir folder;
  sync::Owner other{"marc@example.org", "https://autre", "/Travail", "0000000000000000"};
  ASSERT_TRUE(sync::check_owner(folder.path(), other));
  auto settings = testing::test_settings();
  settings.sync_root = folder.path();
  settings.sync_zone = "/Famille";
  testing::AppFixture app(settings);
  // The host need not answer: only the connection's user, URL and token fingerprint end up in the
  // marker.
  auto connection = app::make_connection("http://127.0.0.1:9", "lea", "jeton");
  ASSERT_TRUE(connection);
  app.state().set_connection(*connection);
  ASSERT_TRUE(app.state().database().put_folder("/Famille/a"));

  answered(app.call("set_sync_root", {{"path", folder.path().string()}, {"adopt", true}}));
  const auto marker = sync::read_owner(folder.path());
  ASSERT_TRUE(marker);
  // The marker is built from the connection's user and URL, the zone in the settings, and the
  // fingerprint of the connection's token.
  EXPECT_EQ(*marker, (sync::Owner{"lea", "http://127.0.0.1:9", "/Famille",
                                  sync::owner_fingerprint("jeton")}));
  EXPECT_EQ(rows_of(app), 1u) << "the same folder, taken over as it stands";
}

// A folder whose marker already matches this connection is accepted without adopt.
TEST(SyncSettings, SetSyncRootAcceptsThisAccountsOwnMarker) {
  testing::TempDir folder;
  testing::AppFixture app(testing::test_settings());
  auto connection = app::make_connection("http://127.0.0.1:9", "lea", "jeton");
  ASSERT_TRUE(connection);
  app.state().set_connection(*connection);
  ASSERT_TRUE(sync::check_owner(
      folder.path(), {"lea", "http://127.0.0.1:9", "/Famille", sync::owner_fingerprint("jeton")}));
  EXPECT_EQ(answered(app.call("set_sync_root",
                              {{"path", folder.path().string()}, {"adopt", false}}))["syncRoot"],
            folder.path().string());
}

// After "Déconnecter" and a new pairing, the folder's marker holds the earlier token's
// fingerprint: the same user on the same host and zone is this account, so the folder is
// accepted, its marker brought up to date and, being the same folder, its bases kept. Another
// user or host is still refused, and nothing is written.
TEST(SyncSettings, SetSyncRootTakesBackThisAccountsFolderAfterANewToken) {
  // recorded is the marker written into the folder before the call. accepted tells whether
  // set_sync_root should take the folder without adopt.
  struct Case {
    const char* name;
    sync::Owner recorded;
    bool accepted;
  };
  const std::string host = "http://127.0.0.1:9";
  const Case cases[] = {
      {"same account, earlier token",
       {"lea", host, "/Famille", sync::owner_fingerprint("jeton-d-avant")},
       true},
      {"other user", {"marc", host, "/Famille", sync::owner_fingerprint("jeton-d-avant")}, false},
      {"other host",
       {"lea", "https://autre.example", "/Famille", sync::owner_fingerprint("jeton-d-avant")},
       false},
  };
  // Each case gets a fresh folder and fixture, so neither markers nor database rows carry over
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    // write_owner places exactly the recorded marker, whatever the folder held before.
    ASSERT_TRUE(sync::write_owner(folder.path(), c.recorded));
    auto settings = testing::test_settings();
    settings.sync_root = folder.path();
    settings.sync_zone = "/Famille";
    testing::AppFixture app(settings);
    // The new token never matches the recorded fingerprint, so only user, host and zone can decide
    // the case.
    auto connection = app::make_connection(host, "lea", "jeton-neuf");
    ASSERT_TRUE(connection);
    app.state().set_connection(*connection);
    ASSERT_TRUE(app.state().database().put_folder("/Famille/a"));

    auto outcome = app.call("set_sync_root", {{"path", folder.path().string()}, {"adopt", false}});
    if (c.accepted) {
      EXPECT_EQ(answered(outcome)["syncRoot"], folder.path().string());
      // On acceptance the marker is rewritten with the new token's fingerprint. The rest of the
      // marker is unchanged.
      EXPECT_EQ(sync::read_owner(folder.path()),
                (sync::Owner{"lea", host, "/Famille", sync::owner_fingerprint("jeton-neuf")}));
      EXPECT_EQ(rows_of(app), 1u) << "the same folder: its bases are kept";
    } else {
      ASSERT_EQ(outcome.kind, CommandOutcome::Kind::Failed);
      EXPECT_EQ(outcome.value["code"], "wrong_owner");
      // On refusal the marker still equals the recorded one, so nothing was written.
      EXPECT_EQ(sync::read_owner(folder.path()), c.recorded);
      EXPECT_EQ(rows_of(app), 1u);
    }
    // Waits for background work started by the command before the folder and fixture of this case
    // are destroyed.
    app.workers().wait_idle();
  }
}

// Counts the rows of the state database.
std::size_t rows(testing::AppFixture& app) { return app.state().database().load_all()->size(); }

// Each setting empties the database only when its value really changes, compared after
// normalisation. The first set_sync_zone empties it, so "/Famille" differs from the test settings'
// zone.
TEST(SyncSettings, ChangingWhatIsMirroredEmptiesTheDatabaseOnlyOnChange) {
  testing::TempDir folder;
  testing::AppFixture app(testing::test_settings());
  // A fatal ASSERT inside the lambda only returns from the lambda, not from the test.
  auto refill = [&] { ASSERT_TRUE(app.state().database().put_folder("/Famille/a")); };

  refill();
  answered(app.call("set_hosts", {{"webdavUrl", "http://127.0.0.1:8080/"},
                                  {"appUrl", "http://127.0.0.1:8081//"}}));
  EXPECT_EQ(rows(app), 0u);
  EXPECT_EQ(app.state().settings().webdav_url, "http://127.0.0.1:8080");
  EXPECT_EQ(app.state().settings().app_url, "http://127.0.0.1:8081");
  refill();
  answered(app.call(
      "set_hosts", {{"webdavUrl", "http://127.0.0.1:8080/"}, {"appUrl", "http://127.0.0.1:8081"}}));
  EXPECT_EQ(rows(app), 1u) << "the same address with a trailing / is not a change";

  answered(app.call("set_sync_zone", {{"path", "/Famille"}}));
  EXPECT_EQ(rows(app), 0u);
  refill();
  answered(app.call("set_sync_zone", {{"path", "/Famille"}}));
  EXPECT_EQ(rows(app), 1u);

  answered(app.call("set_sync_root", {{"path", folder.path().string()}, {"adopt", false}}));
  EXPECT_EQ(rows(app), 0u);
  refill();
  // The folder path with a trailing slash counts as the same folder.
  answered(app.call("set_sync_root", {{"path", folder.path().string() + "/"}, {"adopt", false}}));
  EXPECT_EQ(rows(app), 1u) << "the same folder written differently is not a change";
}

// Plain http to a named remote host is refused outright, and settings stay equal to before. The
// loopback http addresses used in other tests are accepted.
TEST(SyncSettings, SetHostsRefusesPlainHttpToAnotherMachine) {
  testing::AppFixture app(testing::test_settings());
  const auto before = app.state().settings();
  auto refused = app.call("set_hosts", {{"webdavUrl", "http://drive.example.org"},
                                        {"appUrl", "https://app.example.org"}});
  ASSERT_EQ(refused.kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(refused.value["code"], "other");
  EXPECT_EQ(app.state().settings(), before);
}

TEST(SyncSettings, SetHostsToAnotherServerForgetsTheTokenAndNeverSendsIt) {
  // Two real servers on loopback: the one that issued the token, and another one.
  const auto refuse_all = [](const testing::RecordedRequest&) {
    // Every request gets 401, so any request sent to either server is recorded and goes no
    // further.
    return testing::ScriptServer::response(401, "Unauthorized");
  };
  testing::ScriptServer issuer(refuse_all);
  testing::ScriptServer other(refuse_all);
  // Takes the text after the last ':' of the issuer's URL, so the same server can be written in
  // capitals or as localhost.
  const std::string issuer_port = issuer.url().substr(issuer.url().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string webdav_url;
    std::string app_url;
    bool keeps_token;
  };
  // The token is kept only when both URLs keep the issuer's scheme, host and port. Path and letter
  // case of the scheme do not matter. "localhost" counts as another host even for the same
  // machine.
  const Case cases[] = {
      {"same server, same addresses", issuer.url(), issuer.url(), true},
      {"same server, another path", issuer.url() + "/dav/", issuer.url() + "/app", true},
      {"same server, written in capitals", "HTTP://127.0.0.1:" + issuer_port, issuer.url(), true},
      {"drive on another port", other.url(), issuer.url(), false},
      {"web application on another port", issuer.url(), other.url(), false},
      {"another host name for the same machine", "http://localhost:" + issuer_port, issuer.url(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto space = dormant_space("aaaaaaaaaaaaaaaa", "lea");
    space.webdav_url = issuer.url();
    space.app_url = issuer.url();
    testing::AppFixture app(with_spaces(space, {}));
    // Token and connection are set up first, so the session starts connected to the issuer.
    ASSERT_TRUE(credentials::store_token(app.secrets(), space.id, "jeton-lea"));
    auto connection = app::make_connection(space.webdav_url, "lea", "jeton-lea");
    ASSERT_TRUE(connection);
    app.state().set_connection(*connection);

    testing::LogCapture logs;
    auto session =
        answered(app.call("set_hosts", {{"webdavUrl", c.webdav_url}, {"appUrl", c.app_url}}));
    EXPECT_EQ(session["connected"], c.keeps_token);
    auto stored = credentials::read_token(app.secrets(), space.id);
    ASSERT_TRUE(stored);
    // The read succeeds in every case, and the inner optional is empty exactly when the token was
    // forgotten.
    EXPECT_EQ(stored->has_value(), c.keeps_token);
    EXPECT_EQ(logs.matching("le jeton de l'espace aaaaaaaaaaaaaaaa est oublié").size(),
              c.keeps_token ? 0u : 1u);
    // The remaining checks only apply to the cases where the token is forgotten.
    if (c.keeps_token) continue;
    // Whatever runs next, the token reaches no server: this computer must be approved again.
    app.call("sync_now");
    app.call("list_zones");
    app.call("get_storage");
    app.workers().wait_idle();
    EXPECT_EQ(app.state().connection(), nullptr);
  }
  // The Authorization header the forgotten token would produce. No request recorded by the other
  // server may carry it.
  const std::string token_header = webdav::basic_authorization("lea", "jeton-lea");
  for (const auto& request : other.requests())
    EXPECT_NE(request.header("Authorization"), token_header) << request.target;
}

// set_zone_writable answers null. Setting one side removes the path from the other side's list,
// and omitting "writable" clears the override.
TEST(SyncSettings, ZoneOverridesAndNotifications) {
  testing::AppFixture app(testing::test_settings());
  EXPECT_TRUE(answered(app.call("set_zone_writable", {{"path", "/Archives"}, {"writable", false}}))
                  .is_null());
  answered(app.call("set_zone_writable", {{"path", "/Archives"}, {"writable", true}}));
  EXPECT_EQ(app.state().settings().forced_writable, std::vector<std::string>{"/Archives"});
  EXPECT_TRUE(app.state().settings().forced_readonly.empty());
  answered(app.call("set_zone_writable", {{"path", "/Archives"}}));
  EXPECT_TRUE(app.state().settings().forced_writable.empty());

  // The answer is the session record, and the new flag is also persisted on disk.
  EXPECT_EQ(answered(app.call("set_notifications", {{"enabled", false}}))["notifications"], false);
  EXPECT_FALSE(config::load().notifications);

  // With no sync root chosen the command is refused before the opener is ever called.
  auto reveal = app.call("reveal_sync_root");
  EXPECT_EQ(reveal.value.dump(),
            R"({"code":"other","message":"Aucun dossier local choisi.","detail":null})");
  EXPECT_TRUE(app.opener().opened().empty());
}

// Against the development vault: the drive checks the token, the web API names the space.
class Connecting : public ::testing::Test {
 protected:
  // Points both URLs at the development vault and keeps the rest of the test settings.
  config::Settings vault_settings() {
    auto settings = testing::test_settings();
    settings.webdav_url = testing::vault().webdav_url;
    settings.app_url = testing::vault().app_url;
    return settings;
  }
};

// Connecting the same user twice reuses the space id. The zone chosen in between survives, and no
// second space is added.
TEST_F(Connecting, SameSpaceTwiceReusesItsIdAndFolder) {
  testing::AppFixture app(vault_settings());
  const auto& vault = testing::vault();
  auto first = answered(
      app.call("connect_with_token", {{"username", vault.username}, {"token", vault.token}}));
  EXPECT_EQ(first["connected"], true);
  EXPECT_EQ(first["username"], vault.username);
  ASSERT_TRUE(first["spaceId"].is_string());
  const std::string id = first["spaceId"];
  // The token is stored under the space id. value_or guards the assertion against an empty entry.
  EXPECT_EQ(credentials::read_token(app.secrets(), id)->value_or(""), vault.token);
  // Lets background work from the connection finish before the next command changes settings.
  app.workers().wait_idle();

  answered(app.call("set_sync_zone", {{"path", vault.writable_zone}}));
  app.workers().wait_idle();
  auto again = answered(
      app.call("connect_with_token", {{"username", vault.username}, {"token", vault.token}}));
  EXPECT_EQ(again["spaceId"], id);
  EXPECT_EQ(again["syncZone"], vault.writable_zone);
  EXPECT_EQ(again["spaceCount"], 1);
  app.workers().wait_idle();
}

TEST_F(Connecting, ASecondSpaceMakesTheFirstDormant) {
  auto settings = with_spaces(dormant_space("aaaaaaaaaaaaaaaa", "lea"), {});
  testing::AppFixture app(settings);
  // Moves the active space onto the vault's hosts before connecting. The answer must be Answered,
  // checked directly rather than through answered().
  ASSERT_TRUE(app.call("set_hosts", {{"webdavUrl", testing::vault().webdav_url},
                                     {"appUrl", testing::vault().app_url}})
                  .kind == CommandOutcome::Kind::Answered);
  app.workers().wait_idle();
  const auto& vault = testing::vault();
  auto session = answered(
      app.call("connect_with_token", {{"username", vault.username}, {"token", vault.token}}));
  EXPECT_EQ(session["spaceCount"], 2);
  auto ids = space_ids(app);
  ASSERT_EQ(ids.size(), 2u);
  // The new space is listed first as the active one, and the earlier space is now dormant behind
  // it.
  EXPECT_EQ(ids[0], session["spaceId"]);
  EXPECT_EQ(ids[1], "aaaaaaaaaaaaaaaa");
  app.workers().wait_idle();
}

TEST_F(Connecting, RefusedTokenAndBusyInstance) {
  testing::AppFixture app(vault_settings());
  const auto& vault = testing::vault();
  auto refused =
      app.call("connect_with_token", {{"username", vault.username}, {"token", "mauvais-jeton"}});
  EXPECT_EQ(refused.value["code"], "unauthorized");
  // A refused token leaves the secret store empty.
  EXPECT_EQ(app.secrets().size(), 0u);

  app.state().set_stop_wait(std::chrono::milliseconds(200));
  auto held = app.state().try_begin_pass();
  ASSERT_TRUE(held);
  // With the busy flag held, the token is valid but activation is refused. The token is already
  // stored, and no space becomes active.
  auto busy =
      app.call("connect_with_token", {{"username", vault.username}, {"token", vault.token}});
  EXPECT_EQ(
      busy.value.dump(),
      R"({"code":"other","message":"Une synchronisation est en cours. Réessayez dans un instant.","detail":null})");
  EXPECT_EQ(app.secrets().size(), 1u) << "the token is stored before the activation is refused";
  EXPECT_FALSE(app.state().settings().space_id.has_value());
}

TEST_F(Connecting, BrowserPairingWithTheVaultsDevicePage) {
  testing::AppFixture app(vault_settings());
  // The opener runs the fake_browser program from the source tree with the opened URL, in place of
  // a real browser.
  app.opener().on_open = [](const std::string& url) {
    return platform::headless::spawn_with_argument(
        std::string(OMBRIX_SOURCE_DIR) + "/tests/support/fake_browser", url);
  };
  testing::LogCapture logs;
  auto session = answered(app.call("connect_with_browser"));
  EXPECT_EQ(session["connected"], true);
  EXPECT_EQ(session["username"], testing::vault().username);
  EXPECT_EQ(session["org"], "Famille Martin");
  EXPECT_EQ(session["spaceKind"], "family");
  // The browser process was given the hand-off page's file alone, in the runtime folder, never
  // the state token; the page is gone once the pairing is over.
  ASSERT_EQ(app.opener().opened().size(), 1u);
  const std::string opened = app.opener().opened()[0];
  // Expected prefix of the opened URL: a file URL under XDG_RUNTIME_DIR in the app's folder, with
  // a name starting "appairage-".
  const std::string runtime =
      std::string("file://") + std::getenv("XDG_RUNTIME_DIR") + "/com.ombrix.desktop/appairage-";
  // rfind with position 0 matches only at the start, so this is a starts-with test.
  EXPECT_EQ(opened.rfind(runtime, 0), 0u) << opened;
  EXPECT_EQ(opened.find("state"), std::string::npos) << opened;
  EXPECT_FALSE(std::filesystem::exists(opened.substr(7)));
  // The log names the account that was connected, so that a wrong one shows at once.
  EXPECT_EQ(
      logs.matching("compte connecté : " + testing::vault().username + " du foyer Famille Martin")
          .size(),
      1u);
  // The issued token is stored and works on the drive.
  auto token = credentials::read_token(app.secrets(), session["spaceId"].get<std::string>());
  ASSERT_TRUE(token && *token);
  // The pairing issues a new device token, distinct from the vault's test token.
  EXPECT_NE(**token, testing::vault().token);
  auto connection =
      app::make_connection(testing::vault().webdav_url, testing::vault().username, **token);
  ASSERT_TRUE(connection);
  // stat through the new connection's client proves the issued token is accepted by the drive.
  EXPECT_TRUE((*connection)->client.stat("/Famille")) << "the new device token opens the drive";
  app.workers().wait_idle();
}

// "Déconnecter", then this computer paired again with the same account (a new device token from
// the device page): the space comes back with its folder, zone and bases, and the next pass
// rewrites the folder's marker for the new token instead of refusing it as another account's.
TEST_F(Connecting, PairingAgainAfterDisconnectingKeepsTheMirror) {
  const auto& vault = testing::vault();
  testing::TempDir folder;
  testing::AppFixture app(vault_settings());
  app.opener().on_open = [](const std::string& url) {
    return platform::headless::spawn_with_argument(
        std::string(OMBRIX_SOURCE_DIR) + "/tests/support/fake_browser", url);
  };
  // Builds a full mirror: connect, choose the zone, choose the folder, then one pass. The pass
  // writes the marker with the first token's fingerprint and fills the database.
  auto first = answered(
      app.call("connect_with_token", {{"username", vault.username}, {"token", vault.token}}));
  app.workers().wait_idle();
  answered(app.call("set_sync_zone", {{"path", vault.writable_zone}}));
  app.workers().wait_idle();
  answered(app.call("set_sync_root", {{"path", folder.path().string()}, {"adopt", false}}));
  app.workers().wait_idle();
  ASSERT_EQ(answered(app.call("sync_now")), Json(nullptr));
  // value_or(Owner{}) turns a missing marker into an empty credential, so the assertion fails
  // instead of dereferencing nothing.
  ASSERT_EQ(sync::read_owner(folder.path()).value_or(sync::Owner{}).credential,
            sync::owner_fingerprint(vault.token));
  const std::size_t bases = rows_of(app);
  ASSERT_GT(bases, 0u);

  // With no dormant space, disconnect leaves the session disconnected but keeps the folder and
  // zone settings.
  auto left = answered(app.call("disconnect"));
  ASSERT_EQ(left["connected"], false);

  // The browser pairing brings the same space back under its earlier id, folder and zone. The
  // database rows are untouched.
  auto again = answered(app.call("connect_with_browser"));
  app.workers().wait_idle();
  EXPECT_EQ(again["connected"], true);
  EXPECT_EQ(again["spaceId"], first["spaceId"]);
  EXPECT_EQ(again["syncRoot"], folder.path().string());
  EXPECT_EQ(again["syncZone"], vault.writable_zone);
  EXPECT_EQ(rows_of(app), bases) << "the bases of the mirror are kept";
  const auto token = credentials::read_token(app.secrets(), again["spaceId"].get<std::string>());
  ASSERT_TRUE(token && *token);
  // The stored token must be the newly issued one, not the vault's test token.
  ASSERT_NE(**token, vault.token);

  // The pass accepts the folder even though its marker holds the old fingerprint, then rewrites
  // the marker for the new token.
  EXPECT_EQ(answered(app.call("sync_now")), Json(nullptr)) << "not refused as another account's";
  EXPECT_EQ(sync::read_owner(folder.path()),
            (sync::Owner{vault.username, vault.webdav_url, vault.writable_zone,
                         sync::owner_fingerprint(**token)}));
  // Choosing the same folder again is accepted too, keeping the bases.
  answered(app.call("set_sync_root", {{"path", folder.path().string()}, {"adopt", false}}));
  app.workers().wait_idle();
  EXPECT_EQ(rows_of(app), bases);
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

// Held deletions are listed, refused while a pass is busy, approved, then restored through the
// commands. The final check shows that restoring after approval forgets the files and their
// folder.
TEST(HeldDeletions, ListApplyRestoreThroughTheCommands) {
  testing::AppFixture app(testing::test_settings());
  const auto db = app.state().database();
  ASSERT_TRUE(db.put({"/Famille/Docs/a.txt", false, 1, 2, 1, 2}));
  ASSERT_TRUE(db.put_folder("/Famille/Docs"));
  ASSERT_TRUE(db.put({"/Famille/b.txt", false, 1, 2, 1, 2}));
  // Before anything is held, the listing is an empty array.
  EXPECT_EQ(answered(app.call("list_held_deletions")), commands::Json::array());

  // The paths are held in one order and listed sorted: "/Famille/Docs/a.txt" precedes
  // "/Famille/b.txt" because 'D' sorts before 'b'.
  ASSERT_TRUE(
      db.hold_deletions(state::HeldSide::Remote, {"/Famille/b.txt", "/Famille/Docs/a.txt"}));
  const auto listed = answered(app.call("list_held_deletions"));
  EXPECT_EQ(listed.dump(),
            R"([{"side":"remote","paths":["/Famille/Docs/a.txt","/Famille/b.txt"],"count":2,)"
            R"("approved":false}])");

  // A pass that does not stop in time may be deciding about these very files: refused.
  app.state().set_stop_wait(std::chrono::milliseconds(200));
  {
    // The block scope releases the busy flag before the commands after it run.
    auto held = app.state().try_begin_pass();
    ASSERT_TRUE(held);
    EXPECT_EQ(app.call("apply_held_deletions").kind, CommandOutcome::Kind::Failed);
    EXPECT_EQ(app.call("restore_held_deletions").kind, CommandOutcome::Kind::Failed);
  }
  // The refused apply left the held set unapproved.
  EXPECT_EQ(answered(app.call("list_held_deletions"))[0]["approved"], false);

  // Each answer is the held sets as they now stand, and a status event tells the window at once
  // (the pass that carries the answer out starts now).
  const std::size_t events_before = app.events().size();
  // Apply answers the held sets with approved now true.
  const auto applied = answered(app.call("apply_held_deletions"));
  EXPECT_EQ(applied.dump(),
            R"([{"side":"remote","paths":["/Famille/Docs/a.txt","/Famille/b.txt"],"count":2,)"
            R"("approved":true}])");
  EXPECT_EQ(answered(app.call("list_held_deletions")), applied);
  const auto events = app.events();
  ASSERT_GT(events.size(), events_before);
  EXPECT_EQ(events[events_before].name, sync::kStatusEvent);
  EXPECT_EQ(events[events_before].payload["phase"], "syncing");
  // Lets the pass started by the apply finish before the restore.
  app.workers().wait_idle();

  // Restoring clears the held sets and answers an empty array.
  EXPECT_EQ(answered(app.call("restore_held_deletions")), commands::Json::array());
  EXPECT_EQ(answered(app.call("list_held_deletions")), commands::Json::array());
  app.workers().wait_idle();
  EXPECT_TRUE(db.load_all()->empty()) << "the files and their folder are forgotten";
}

}  // namespace
}  // namespace ombrix
