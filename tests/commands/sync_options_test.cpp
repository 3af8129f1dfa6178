// The sync options through the dispatcher: get_sync_options and set_sync_options, their bounds,
// the settings file, the bandwidth budgets the passes draw on (set at once, and again from the
// settings when the program starts), and the deletion guard and transfers at once that the next
// pass works with.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "app/connection.hpp"
#include "app/driver.hpp"
#include "commands/sync_settings.hpp"
#include "config/config.hpp"
#include "support/app_fixture.hpp"

namespace ombrix {
namespace {

using commands::CommandOutcome;
using commands::Json;

// Builds the three arguments set_sync_options requires; download and upload are Json so that a
// test can pass null for no limit, a number, or a value of the wrong type.
Json options(bool pause_on_metered, Json download, Json upload) {
  return Json{{"pauseOnMetered", pause_on_metered},
              {"maxDownloadKiBps", std::move(download)},
              {"maxUploadKiBps", std::move(upload)}};
}

// The answer to those arguments: the same, with the pass settings (the defaults unless given).
Json answered(Json args, int guard = 50, int concurrency = 4) {
  // Adds the two pass settings that every answer carries even when the call left them out; 50 and
  // 4 are what an untouched fixture answers, as the first read in the next test shows.
  args["deletionGuardPercent"] = guard;
  args["transferConcurrency"] = concurrency;
  return args;
}

// Each step sets all three options and then checks them four ways: the call's answer,
// get_sync_options, settings.json read back against the live settings, and the transfer budgets.
TEST(SyncOptions, AreStoredAnsweredAndAppliedAtOnce) {
  testing::AppFixture app(testing::test_settings());
  const CommandOutcome initial = app.call("get_sync_options");
  ASSERT_EQ(initial.kind, CommandOutcome::Kind::Answered) << initial.value.dump();
  // With fresh test settings, pausing on metered networks is on and neither direction is limited,
  // so neither budget reports a rate.
  EXPECT_EQ(initial.value, answered(options(true, nullptr, nullptr)));
  EXPECT_EQ(app.state().transfer_limits->download.rate(), std::nullopt);
  EXPECT_EQ(app.state().transfer_limits->upload.rate(), std::nullopt);

  struct Step {
    const char* name;
    Json args;
    // Limits are sent in KiB per second and the budgets hold bytes per second, so 1024 KiBps
    // becomes 1024 * 1024 = 1048576.
    std::optional<std::uint64_t> download_rate;  // bytes per second
    std::optional<std::uint64_t> upload_rate;
  };
  // The steps run in order on one fixture: 1 and 10 000 000 are the smallest and largest limits
  // accepted (the latter needs ull, since 10 000 000 * 1024 exceeds 32 bits), and the next step
  // shows that null lifts a limit already applied.
  const Step steps[] = {
      {"both limits", options(false, 1024, 256), 1024u * 1024, 256u * 1024},
      {"the bounds", options(true, 1, 10'000'000), 1024u, 10'000'000ull * 1024},
      {"download lifted", options(true, nullptr, 64), std::nullopt, 64u * 1024},
      {"none", options(true, nullptr, nullptr), std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const CommandOutcome set = app.call("set_sync_options", step.args);
    ASSERT_EQ(set.kind, CommandOutcome::Kind::Answered) << set.value.dump() << set.refusal;
    // The answer echoes the arguments with the default pass settings added, since these steps
    // never send them.
    EXPECT_EQ(set.value, answered(step.args));
    EXPECT_EQ(app.call("get_sync_options").value, answered(step.args));
    // Saved, in settings.json and in the live settings.
    const config::Settings saved = config::load();
    EXPECT_EQ(saved, app.state().settings());
    EXPECT_EQ(commands::sync_options_json(saved), answered(step.args));
    // The budgets every transfer draws on changed with them.
    EXPECT_EQ(app.state().transfer_limits->download.rate(), step.download_rate);
    EXPECT_EQ(app.state().transfer_limits->upload.rate(), step.upload_rate);
  }
}

// A valid state is stored first, so each refusal can be checked against it: the file and both
// budgets must still show 512 and 128.
TEST(SyncOptions, LimitsOutOfBoundsAreRefusedAndChangeNothing) {
  testing::AppFixture app(testing::test_settings());
  const Json kept = answered(options(false, 512, 128));
  ASSERT_EQ(app.call("set_sync_options", kept).kind, CommandOutcome::Kind::Answered);

  struct Case {
    const char* name;
    Json args;
    const char* message;
  };
  const std::string download_refused =
      "La limite de réception doit être un nombre entier de Ko/s entre 1 et 10 000 000, ou null "
      "pour ne pas limiter (reçu : ";
  const std::string upload_refused =
      "La limite d'envoi doit être un nombre entier de Ko/s entre 1 et 10 000 000, ou null pour "
      "ne pas limiter (reçu : ";
  // Expected values are printed as plain digits, e.g. 10'000'001 appears as 10000001; the last two
  // rows check that values beyond 32-bit and signed 64-bit range are reported whole.
  const Case cases[] = {
      {"zero", options(true, 0, 10), "0)."},
      {"negative", options(true, 10, -1), "-1)."},
      {"one above the largest", options(true, 10'000'001, 10), "10000001)."},
      {"beyond a 32-bit number", options(true, 10, 4'294'967'296), "4294967296)."},
      {"beyond a signed 64-bit number", options(true, 18'446'744'073'709'551'615ull, 10),
       "18446744073709551615)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandOutcome refused = app.call("set_sync_options", c.args);
    ASSERT_EQ(refused.kind, CommandOutcome::Kind::Failed) << refused.value.dump();
    EXPECT_EQ(refused.value["code"], "other");
    // Each row puts 10 in the direction that is valid, so the direction whose value is not 10 is
    // the one the message must name.
    const bool about_download = c.args["maxDownloadKiBps"] != 10;
    EXPECT_EQ(refused.value["message"],
              (about_download ? download_refused : upload_refused) + c.message);
    EXPECT_EQ(commands::sync_options_json(config::load()), kept);
    // The 512 and 128 KiBps stored above, converted to bytes per second.
    EXPECT_EQ(app.state().transfer_limits->download.rate(), 512u * 1024);
    EXPECT_EQ(app.state().transfer_limits->upload.rate(), 128u * 1024);
  }

  // Arguments of the wrong type or missing never reach the command.
  const Json wrong[] = {
      options(true, "512", nullptr),
      options(true, 1.5, nullptr),
      Json{{"pauseOnMetered", nullptr}, {"maxDownloadKiBps", 1}, {"maxUploadKiBps", 1}},
      Json{{"maxDownloadKiBps", 1}, {"maxUploadKiBps", 1}},
      Json{{"pauseOnMetered", true}, {"maxDownloadKiBps", 1}},
  };
  // Wrong types, a null pauseOnMetered or a missing member give Refused, which is distinct from
  // the Failed outcome of a bounds error.
  for (const Json& args : wrong) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(app.call("set_sync_options", args).kind, CommandOutcome::Kind::Refused);
  }
  // Checked again after the loop, since no refused call may have saved anything.
  EXPECT_EQ(commands::sync_options_json(config::load()), kept);
}

// Limits present in the settings when the fixture starts are already applied to the budgets before
// any set_sync_options call.
TEST(SyncOptions, SavedLimitsApplyFromTheStart) {
  config::Settings settings = testing::test_settings();
  settings.max_download_kibps = 300;
  settings.max_upload_kibps = 7;
  testing::AppFixture app(settings);
  EXPECT_EQ(app.state().transfer_limits->download.rate(), 300u * 1024);
  EXPECT_EQ(app.state().transfer_limits->upload.rate(), 7u * 1024);
  EXPECT_EQ(app.call("get_sync_options").value, answered(options(true, 300, 7)));
}

// The deletion guard and the transfers at once: optional members, absent leaves them as they
// are; out of bounds refused in French, changing nothing; the next pass works with them.
TEST(SyncOptions, PassSettingsAreOptionalBoundedAndReachTheNextPass) {
  // The pass callback and next_pass both touch seen, so each of them holds this mutex.
  std::mutex mutex;                       // guards seen
  std::vector<std::pair<int, int>> seen;  // (guard, concurrency) of each pass
  testing::TempDir root;
  // Settings with a sync root and zone, so that run_once has a folder to run a pass on.
  config::Settings settings =
      testing::synced_settings(testing::test_settings().webdav_url, root.path(), "/Famille", "lea");
  testing::AppFixture app(settings, [&](const sync::PassContext& context) {
    std::scoped_lock lock(mutex);
    seen.emplace_back(context.deletion_guard_percent, context.transfer_concurrency);
    return Result<sync::PassSummary>(sync::PassSummary{});
  });
  // The passes below need a connection set on the state before run_once will start one.
  auto connection = app::make_connection("http://127.0.0.1:9", "lea", "jeton-secret");
  ASSERT_TRUE(connection) << connection.error().message();
  app.state().set_connection(*connection);
  // Runs one pass and returns the settings it saw; (-1, -1) means no pass ran, which never equals
  // an expected pair.
  const auto next_pass = [&] {
    app::run_once(app.state());
    std::scoped_lock lock(mutex);
    return seen.empty() ? std::pair{-1, -1} : seen.back();
  };
  EXPECT_EQ(next_pass(), (std::pair{50, 4}));

  // Starts from the three required members with no limits and adds the optional pass settings
  // given, overwriting any key already present.
  const auto with = [](Json extra) {
    Json args = options(true, nullptr, nullptr);
    for (const auto& [key, value] : extra.items()) args[key] = value;
    return args;
  };
  struct Step {
    const char* name;
    Json args;
    int guard;
    int concurrency;
  };
  // The steps build on each other: after "both" sets 20 and 8, an empty call still answers 20 and
  // 8, and "the guard alone" sets 0 while concurrency stays 8; the bounds are 0 to 100 for the
  // guard and 1 to 16 for concurrency.
  const Step steps[] = {
      {"both", with({{"deletionGuardPercent", 20}, {"transferConcurrency", 8}}), 20, 8},
      {"absent: unchanged", with(Json::object()), 20, 8},
      {"the guard alone", with({{"deletionGuardPercent", 0}}), 0, 8},
      {"the upper bounds", with({{"deletionGuardPercent", 100}, {"transferConcurrency", 16}}), 100,
       16},
      {"one at a time", with({{"transferConcurrency", 1}}), 100, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const CommandOutcome set = app.call("set_sync_options", step.args);
    ASSERT_EQ(set.kind, CommandOutcome::Kind::Answered) << set.value.dump() << set.refusal;
    const Json expected = answered(options(true, nullptr, nullptr), step.guard, step.concurrency);
    EXPECT_EQ(set.value, expected);
    EXPECT_EQ(app.call("get_sync_options").value, expected);
    const config::Settings saved = config::load();
    EXPECT_EQ(saved.deletion_guard_percent, step.guard);
    EXPECT_EQ(saved.transfer_concurrency, step.concurrency);
    // The pass that runs after each call already uses the new values, without restarting the
    // fixture.
    EXPECT_EQ(next_pass(), (std::pair{step.guard, step.concurrency}));
  }

  struct Refusal {
    const char* name;
    Json args;
    const char* message;
  };
  // Some rows pair an out-of-bounds value with a valid one; the whole call still fails and the
  // valid value is not kept either.
  const Refusal refusals[] = {
      {"guard above 100", with({{"deletionGuardPercent", 101}}),
       "Le seuil de suppression doit être un pourcentage entier entre 0 et 100 (reçu : 101)."},
      {"guard negative", with({{"deletionGuardPercent", -5}, {"transferConcurrency", 2}}),
       "Le seuil de suppression doit être un pourcentage entier entre 0 et 100 (reçu : -5)."},
      {"no transfer at all", with({{"transferConcurrency", 0}}),
       "Le nombre de transferts simultanés doit être un nombre entier entre 1 et 16 (reçu : 0)."},
      {"too many", with({{"transferConcurrency", 17}, {"deletionGuardPercent", 10}}),
       "Le nombre de transferts simultanés doit être un nombre entier entre 1 et 16 (reçu : 17)."},
      {"beyond a signed 64-bit number",
       with({{"transferConcurrency", 18'446'744'073'709'551'615ull}}),
       "Le nombre de transferts simultanés doit être un nombre entier entre 1 et 16 (reçu : "
       "18446744073709551615)."},
  };
  // The state left by the last step: guard 100, concurrency 1, no limits.
  const Json kept = answered(options(true, nullptr, nullptr), 100, 1);
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // With a limit that would be accepted: nothing of the call is kept.
    Json args = refusal.args;
    // An upload limit of 64 would pass on its own; because the upload budget still has no rate, no
    // part of a failed call was applied.
    args["maxUploadKiBps"] = 64;
    const CommandOutcome refused = app.call("set_sync_options", args);
    ASSERT_EQ(refused.kind, CommandOutcome::Kind::Failed) << refused.value.dump();
    EXPECT_EQ(refused.value["code"], "other");
    EXPECT_EQ(refused.value["message"], refusal.message);
    EXPECT_EQ(commands::sync_options_json(config::load()), kept);
    EXPECT_EQ(app.call("get_sync_options").value, kept);
    EXPECT_EQ(app.state().transfer_limits->upload.rate(), std::nullopt);
  }
  // Not a whole number, or null: refused before the command runs.
  for (const Json& wrong :
       {with({{"deletionGuardPercent", nullptr}}), with({{"transferConcurrency", 2.5}}),
        with({{"deletionGuardPercent", "50"}})}) {
    // Null, a fraction and a string give Refused, turned away before the bounds checks that
    // produce Failed.
    SCOPED_TRACE(wrong.dump());
    EXPECT_EQ(app.call("set_sync_options", wrong).kind, CommandOutcome::Kind::Refused);
  }
  // The settings file still matches the state from before the refusals.
  EXPECT_EQ(commands::sync_options_json(config::load()), kept);
}

}  // namespace
}  // namespace ombrix
