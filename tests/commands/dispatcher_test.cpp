// The command table and the dispatcher: refusals, where commands run, one at a time on the main
// thread.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace ombrix {
namespace {

using commands::ArgType;
using commands::CommandOutcome;
using commands::Json;

TEST(CommandArguments, RefusesWhatDoesNotFit) {
  commands::CommandSpec command{"set_zone_writable",
                             commands::RunsOn::CallingThread,
                             {{"path", ArgType::Text}, {"writable", ArgType::BooleanOrNull, false}},
                             {},
                             {}};
  struct Case {
    const char* args;
    bool fits;
  };
  const Case cases[] = {
      {R"({"path": "/Famille", "writable": true})", true},
      {R"({"path": "/Famille", "writable": null})", true},
      {R"({"path": "/Famille"})", true},  // absent counts as null
      {R"({"writable": true})", false},   // required argument missing
      {R"({"path": 3})", false},          // wrong type
      {R"({"path": "/Famille", "writable": "oui"})", false},
      {R"({"path": "/Famille", "extra": 1})", false},  // unknown argument
      {R"([])", false},
      {R"("texte")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(commands::check_arguments(command, Json::parse(c.args)).empty(), c.fits);
  }
}

TEST(Dispatcher, RefusesUnknownCommandAndBadArgumentsWithoutRunning) {
  testing::AppFixture app;
  auto unknown = app.call("no_such_command");
  EXPECT_EQ(unknown.kind, CommandOutcome::Kind::Refused);
  EXPECT_NE(unknown.refusal.find("no_such_command"), std::string::npos);

  auto bad = app.call("sync_now", Json::parse(R"({"force": true})"));
  EXPECT_EQ(bad.kind, CommandOutcome::Kind::Refused);
  // Refused before running: sync_now would have published a status event.
  EXPECT_TRUE(app.events().empty());
}

TEST(Dispatcher, GetSyncStatusAnswersTheInitialRecord) {
  testing::AppFixture app;
  auto answer = app.call("get_sync_status");
  ASSERT_EQ(answer.kind, CommandOutcome::Kind::Answered);
  EXPECT_EQ(answer.value.dump(), R"({"phase":"disabled","message":null,"lastSync":null})");
}

TEST(Dispatcher, CallingThreadCommandsRunOnTheMainThreadOneAtATime) {
  testing::AppFixture app;
  commands::CommandTable table;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> off_main{false};
  auto slow = [&](commands::AppState&, const Json&) -> Result<Json> {
    if (++running > 1) overlapped = true;
    if (!app.main_loop().is_current()) off_main = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window for overlap
    --running;
    return Json("fait");
  };
  table.add({"slow", commands::RunsOn::CallingThread, {}, slow, {}});
  table.add({"network", commands::RunsOn::Runtime, {},
             [&](commands::AppState&, const Json&) -> Result<Json> {
               if (app.main_loop().is_current()) off_main = true;  // must not run on main
               return AppError::http(500);
             },
             {}});
  commands::Dispatcher dispatcher(app.state(), table, app.main_loop(), app.workers());
  std::vector<std::future<CommandOutcome>> answers;
  for (int i = 0; i < 4; ++i) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    answers.push_back(promise->get_future());
    dispatcher.dispatch("slow", Json::object(), [promise](CommandOutcome o) { promise->set_value(o); });
  }
  auto failed_promise = std::make_shared<std::promise<CommandOutcome>>();
  auto failed = failed_promise->get_future();
  dispatcher.dispatch("network", Json::object(),
                      [failed_promise](CommandOutcome o) { failed_promise->set_value(o); });
  for (auto& answer : answers) EXPECT_EQ(answer.get().value, Json("fait"));
  auto failure = failed.get();
  EXPECT_EQ(failure.kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(failure.value.dump(), R"({"code":"http","message":"Le serveur a répondu 500."})");
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(off_main.load());
}

TEST(Dispatcher, ExceptionInAHandlerBecomesAnOtherError) {
  testing::AppFixture app;
  commands::CommandTable table;
  table.add({"boom", commands::RunsOn::Runtime, {},
             [](commands::AppState&, const Json&) -> Result<Json> { throw std::runtime_error("boum"); },
             {}});
  commands::Dispatcher dispatcher(app.state(), table, app.main_loop(), app.workers());
  std::promise<CommandOutcome> promise;
  dispatcher.dispatch("boom", Json::object(), [&](CommandOutcome o) { promise.set_value(o); });
  auto outcome = promise.get_future().get();
  EXPECT_EQ(outcome.kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(outcome.value["code"], "other");
}

}  // namespace
}  // namespace ombrix
