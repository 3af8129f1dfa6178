// The sharing and account-view commands against the vault's web API: the records relayed with
// their key order and nulls, the request each command sends, refusals and unreadable answers.
#include <gtest/gtest.h>

#include "drive/drive_fixture.hpp"

namespace ombrix {
namespace {

using commands::CommandOutcome;
using commands::Json;
namespace vt = testing;

class AccountViews : public ::testing::Test {
 protected:
  void TearDown() override { vt::clear_api_answers(); }
};

// One row per command: `action` keys both the forced answer and the recorded request, `relayed` is
// compared as text, and `sent` is compared as parsed JSON.
struct RelayCase {
  const char* command;
  Json args;
  const char* action;
  const char* server_answer;  // forced 200 body
  const char* relayed;        // the command's answer, compact
  const char* sent;           // what the command sent, compact
};

// Server answers list keys in another order and leave fields out. The relayed text shows the
// command's own key order, with every missing field as null, and get_guide drops the unknown
// "extra". Both revoke commands relay null. share_file sends expiryDays and password as null when
// the options leave them out.
const RelayCase kRelayCases[] = {
    {"list_devices", Json::object(), "devices",
     R"({"devices":[{"current":true,"id":"d1"},{"id":"d2","label":"iPhone","createdAt":1,"lastUsedAt":2,"revokedAt":3,"current":false}]})",
     R"([{"id":"d1","label":null,"createdAt":null,"lastUsedAt":null,"revokedAt":null,"current":true},{"id":"d2","label":"iPhone","createdAt":1,"lastUsedAt":2,"revokedAt":3,"current":false}])",
     R"({"action":"devices"})"},
    {"revoke_device",
     {{"id", "d2"}},
     "revokeDevice",
     R"({"revoked":{"id":"d2"}})",
     "null",
     R"({"action":"revokeDevice","id":"d2"})"},
    {"get_storage", Json::object(), "storage", R"({"usedBytes":7})",
     R"({"usedBytes":7,"quotaBytes":null})", R"({"action":"storage"})"},
    {"list_processing", Json::object(), "processing",
     R"({"processing":[{"stage":"ocr","bytes":3,"name":"scan.pdf","id":"p1"}]})",
     R"([{"id":"p1","name":"scan.pdf","bytes":3,"stage":"ocr","since":null}])",
     R"({"action":"processing"})"},
    {"list_guides", Json::object(), "guides", R"({"guides":[{"title":"Débuter","slug":"s"}]})",
     R"([{"slug":"s","title":"Débuter","subtitle":null,"category":null}])",
     R"({"action":"guides"})"},
    {"get_guide",
     {{"slug", "s"}},
     "guide",
     R"({"content":"# Titre","title":"T","slug":"s","extra":1})",
     R"({"slug":"s","title":"T","subtitle":null,"content":"# Titre"})",
     R"({"action":"guide","slug":"s"})"},
    {"list_share_links",
     {{"path", "/Famille/Bienvenue.txt"}},
     "links",
     R"({"links":[{"hasPassword":true,"requireEmail":false,"level":"copy","scope":"external","accessCount":0,"url":"u","id":"l1","expiresAt":9}]})",
     R"([{"id":"l1","url":"u","createdAt":null,"expiresAt":9,"lastAccessAt":null,"accessCount":0,"scope":"external","level":"copy","requireEmail":false,"hasPassword":true}])",
     R"({"action":"links","path":"/Famille/Bienvenue.txt"})"},
    {"revoke_share_link",
     {{"id", "l1"}},
     "revokeLink",
     "true",
     "null",
     R"({"action":"revokeLink","id":"l1"})"},
    {"share_file",
     {{"path", "/Famille/Bienvenue.txt"},
      {"options", {{"scope", "internal"}, {"level", "read"}, {"requireEmail", true}}}},
     "share",
     R"({"filename":"Bienvenue.txt","url":"https://x/s/1"})",
     R"({"url":"https://x/s/1","filename":"Bienvenue.txt"})",
     R"({"action":"share","expiryDays":null,"level":"read","password":null,"path":"/Famille/Bienvenue.txt","requireEmail":true,"scope":"internal"})"},
};

TEST_F(AccountViews, EachCommandRelaysItsRecordWithNulls) {
  auto app = vt::connected_app();
  for (const RelayCase& c : kRelayCases) {
    SCOPED_TRACE(c.command);
    vt::set_api_answer(c.action, 200, c.server_answer);
    // Compared through dump(), so key order and explicit nulls in the command's answer both count.
    EXPECT_EQ(vt::answered(app->call(c.command, c.args)).dump(), c.relayed);
    // Parsed on both sides, so only the request's content counts, not its key order.
    EXPECT_EQ(Json::parse(vt::last_api_request(c.action)), Json::parse(c.sent));
  }
}

TEST_F(AccountViews, UnreadableAnswersNameTheirAction) {
  auto app = vt::connected_app();
  for (const RelayCase& c : kRelayCases) {
    SCOPED_TRACE(c.command);
    // A truncated body is forced for each action in turn. The command must fail with code
    // "protocol", and its message must start with a prefix that names that action.
    vt::set_api_answer(c.action, 200, R"({"tronqué": )");
    const Json error = vt::failed(app->call(c.command, c.args));
    EXPECT_EQ(error["code"], "protocol");
    const std::string prefix =
        std::string("Réponse WebDAV illisible : réponse de « ") + c.action + " » illisible : ";
    // rfind(prefix, 0) == 0 is a starts-with test; any text after the prefix is not checked.
    EXPECT_EQ(error["message"].get<std::string>().rfind(prefix, 0), 0u) << error.dump();
  }
  // A well-formed answer whose item lacks "stage" is also rejected, and the message still names «
  // processing ».
  vt::set_api_answer("processing", 200, R"({"processing":[{"id":"p","name":"n","bytes":1}]})");
  const Json missing_stage = vt::failed(app->call("list_processing"));
  EXPECT_NE(missing_stage["message"].get<std::string>().find("« processing »"), std::string::npos);
}

// Runs against the development vault's own seeded records rather than forced answers, so the
// counts here follow what that vault holds.
TEST_F(AccountViews, TheVaultsOwnRecords) {
  auto app = vt::connected_app();
  const Json devices = vt::answered(app->call("list_devices"));
  ASSERT_EQ(devices.size(), 3u) << devices.dump();
  int current = 0;
  for (const auto& device : devices) current += device["current"] == true ? 1 : 0;
  EXPECT_EQ(current, 1);
  EXPECT_EQ(vt::answered(app->call("get_storage"))["quotaBytes"], 5368709120ULL);
  const Json processing = vt::answered(app->call("list_processing"));
  ASSERT_EQ(processing.size(), 2u);
  EXPECT_EQ(processing[1]["since"], nullptr);
  EXPECT_EQ(vt::answered(app->call("list_guides")).size(), 3u);
  EXPECT_EQ(vt::answered(app->call("get_guide", {{"slug", "appareils"}}))["subtitle"], nullptr);
  // An unknown slug comes back as the not_found code, not as an empty record.
  EXPECT_EQ(vt::code_of(app->call("get_guide", {{"slug", "inconnu"}})), "not_found");

  const Json links =
      vt::answered(app->call("list_share_links", {{"path", "/Famille/Bienvenue.txt"}}));
  ASSERT_GE(links.size(), 2u);
  // A file without links must answer an empty array. The file is removed afterwards so that later
  // tests see the vault as before.
  vt::put_remote_file("/Famille/sans-lien.txt", "x");
  EXPECT_EQ(vt::answered(app->call("list_share_links", {{"path", "/Famille/sans-lien.txt"}})),
            Json::array());
  vt::remove_remote("/Famille/sans-lien.txt");
}

// Without password or expiryDays in the options, both are sent as null. The second call shows that
// an empty password is sent as "" rather than turned into null.
TEST_F(AccountViews, ShareSendsNullsOrTheEmptyPasswordAndCreatesALink) {
  auto app = vt::connected_app();
  const Json share = vt::answered(app->call(
      "share_file",
      {{"path", "/Famille/Bienvenue.txt"},
       {"options", {{"scope", "external"}, {"level", "download"}, {"requireEmail", false}}}}));
  EXPECT_EQ(share["url"].get<std::string>().rfind(vt::vault().app_url + "/s/", 0), 0u)
      << share.dump();
  EXPECT_EQ(share["filename"], "Bienvenue.txt");
  Json sent = Json::parse(vt::last_api_request("share"));
  EXPECT_EQ(sent["expiryDays"], nullptr);
  EXPECT_EQ(sent["password"], nullptr);

  vt::answered(app->call("share_file", {{"path", "/Famille/Bienvenue.txt"},
                                        {"options",
                                         {{"scope", "internal"},
                                          {"level", "copy"},
                                          {"requireEmail", true},
                                          {"password", ""},
                                          {"expiryDays", 7}}}}));
  sent = Json::parse(vt::last_api_request("share"));
  EXPECT_EQ(sent["password"], "");
  EXPECT_EQ(sent["expiryDays"], 7);
}

TEST_F(AccountViews, BadShareOptionsAreRefusedBeforeAnythingIsSent) {
  auto app = vt::connected_app();
  // Each entry breaks one rule: no scope, the level "edit", a string requireEmail, a negative
  // expiryDays, or a numeric password.
  const Json bad_options[] = {
      {{"level", "read"}, {"requireEmail", false}},
      {{"scope", "external"}, {"level", "edit"}, {"requireEmail", false}},
      {{"scope", "external"}, {"level", "read"}, {"requireEmail", "non"}},
      {{"scope", "external"}, {"level", "read"}, {"requireEmail", false}, {"expiryDays", -1}},
      {{"scope", "external"}, {"level", "read"}, {"requireEmail", false}, {"password", 12}},
  };
  // A 500 answer is forced so that any call that did reach the API would fail. The unchanged last
  // request, compared below, shows that none was made.
  vt::set_api_answer("share", 500, "ne doit pas être appelé");
  const std::string before = vt::last_api_request("share");
  for (const Json& options : bad_options) {
    SCOPED_TRACE(options.dump());
    const CommandOutcome outcome =
        app->call("share_file", {{"path", "/Famille/Bienvenue.txt"}, {"options", options}});
    EXPECT_EQ(outcome.kind, CommandOutcome::Kind::Refused) << outcome.value.dump();
    // Every refusal names the argument and the command in its prefix.
    EXPECT_EQ(outcome.refusal.rfind("argument options de share_file : ", 0), 0u) << outcome.refusal;
  }
  EXPECT_EQ(vt::last_api_request("share"), before);
}

// Two fixtures are built from the vault settings without calling connected_app, one with its space
// id also cleared; both answer not_connected. Then a 401 from the API becomes "unauthorized", even
// though the body holds a well-formed list.
TEST_F(AccountViews, WithoutSpaceOrTokenNothingIsCalled) {
  vt::AppFixture no_token(vt::vault_settings());
  auto no_space_settings = vt::vault_settings();
  no_space_settings.space_id.reset();
  vt::AppFixture no_space(no_space_settings);
  for (vt::AppFixture* app : {&no_token, &no_space}) {
    EXPECT_EQ(vt::code_of(app->call("get_storage")), "not_connected");
    EXPECT_EQ(vt::code_of(app->call("revoke_share_link", {{"id", "l1"}})), "not_connected");
  }
  auto app = vt::connected_app();
  vt::set_api_answer("devices", 401, R"({"devices":[]})");
  EXPECT_EQ(vt::code_of(app->call("list_devices")), "unauthorized");
}

}  // namespace
}  // namespace ombrix
