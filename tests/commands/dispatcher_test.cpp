// The command table and the dispatcher: refusals, where commands run (one at a time, off the main
// loop, which keeps answering while they run).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/app_fixture.hpp"

namespace ombrix {
namespace {

using commands::ArgType;
using commands::CommandOutcome;
using commands::Json;

// Each case is parsed and checked against one spec; an empty result from check_arguments means the
// arguments fit, and anything in it is a refusal.
TEST(CommandArguments, RefusesWhatDoesNotFit) {
  // The cases pin what this spec means: "path" must be present and be text, while "writable" may
  // be absent, null or a boolean but nothing else.
  commands::CommandSpec command{
      "set_zone_writable",
      commands::RunsOn::CallingThread,
      {{"path", ArgType::Text}, {"writable", ArgType::BooleanOrNull, false}},
      {},
      {}};
  struct Case {
    const char* args;
    bool fits;
  };
  // Beyond the per-argument rules, a key outside the spec is refused, and so is any value that is
  // not an object, such as an array or a bare string.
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

// A refusal must come before the handler runs. The unknown name has to appear in the refusal text,
// and "force" is refused because sync_now declares no such argument.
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

// Comparing the dumped text pins the key order as well as the values: before any pass, the phase
// is "disabled", every other field is null and both lists are empty.
TEST(Dispatcher, GetSyncStatusAnswersTheInitialRecord) {
  testing::AppFixture app;
  auto answer = app.call("get_sync_status");
  ASSERT_EQ(answer.kind, CommandOutcome::Kind::Answered);
  EXPECT_EQ(answer.value.dump(),
            R"({"phase":"disabled","message":null,"lastSync":null,"detail":null,"failedItems":[],)"
            R"("code":null,"excludedFolders":[],"paused":null})");
}

// A private table with one slow CallingThread command, sent four times, and one Runtime command.
// These check that the slow calls never overlap, that none of them runs on the main loop, and that
// a Runtime failure still reaches its caller.
TEST(Dispatcher, CallingThreadCommandsRunOneAtATimeOffTheMainLoop) {
  testing::AppFixture app;
  commands::CommandTable table;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> off_main{false};
  std::atomic<bool> on_main{false};
  // The counter rises on entry and falls after the sleep, so a second call that starts inside the
  // first's 20 ms sees running reach 2 and sets the overlap flag.
  auto slow = [&](app::AppState&, const Json&) -> Result<Json> {
    if (++running > 1) overlapped = true;
    if (app.main_loop().is_current()) on_main = true;            // must leave the main loop free
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window for overlap
    --running;
    return Json("fait");
  };
  table.add({"slow", commands::RunsOn::CallingThread, {}, slow, {}});
  // The Runtime handler fails with HTTP 500; the outcome it yields is checked below for its code,
  // its French message and its detail.
  table.add({"network",
             commands::RunsOn::Runtime,
             {},
             [&](app::AppState&, const Json&) -> Result<Json> {
               if (app.main_loop().is_current()) off_main = true;  // must not run on main
               return AppError::http(500);
             },
             {}});
  commands::Dispatcher dispatcher(app.state(), table, app.main_loop(), app.workers());
  std::vector<std::future<CommandOutcome>> answers;
  for (int i = 0; i < 4; ++i) {
    // Each promise is shared because the callback is copied into the dispatcher and may fire on
    // another thread; each future receives exactly one answer.
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    answers.push_back(promise->get_future());
    dispatcher.dispatch("slow", Json::object(),
                        [promise](CommandOutcome o) { promise->set_value(o); });
  }
  auto failed_promise = std::make_shared<std::promise<CommandOutcome>>();
  auto failed = failed_promise->get_future();
  dispatcher.dispatch("network", Json::object(),
                      [failed_promise](CommandOutcome o) { failed_promise->set_value(o); });
  // get() blocks until every call has answered, so the flag checks below read final values.
  for (auto& answer : answers) EXPECT_EQ(answer.get().value, Json("fait"));
  auto failure = failed.get();
  EXPECT_EQ(failure.kind, CommandOutcome::Kind::Failed);
  EXPECT_EQ(failure.value.dump(),
            R"({"code":"http","message":"Le coffre a rencontré une erreur (500) : réessayez dans )"
            R"(quelques minutes.","detail":"HTTP 500"})");
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(off_main.load());
  EXPECT_FALSE(on_main.load());
}

// Every command that runs "on the calling thread" (keychain, settings, database clears, watcher
// restarts, the opener) leaves the main loop free: while each one is held inside its run, a task
// posted to the main loop still runs, and promptly.
TEST(Dispatcher, TheMainLoopAnswersWhileEachLocalCommandRuns) {
  testing::AppFixture app;
  commands::CommandTable table = commands::build_command_table();
  std::mutex mutex;  // guards inside and release
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  std::vector<std::string> local;
  // Every CallingThread command gets a wrapper with the same name, which blocks inside its run
  // until told to release and then calls the real handler. The other commands keep their handlers.
  for (const auto& [name, command] : table.all()) {
    if (command.runs != commands::RunsOn::CallingThread) continue;
    local.push_back(name);
    commands::CommandSpec held = command;
    // The original handler is captured by value so the wrapper still reaches the real command. The
    // lock is dropped before that call so the command itself never holds the test's mutex.
    held.handler = [&, original = command.handler](app::AppState& state, const Json& args) {
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      lock.unlock();
      return original(state, args);
    };
    table.add(std::move(held));
  }
  // At least ten local commands must be found, so the loop below cannot pass by testing nothing.
  ASSERT_GE(local.size(), 10u);
  commands::Dispatcher dispatcher(app.state(), table, app.main_loop(), app.workers());
  // Arguments for the commands that need them; any command not listed here is sent an empty
  // object.
  const std::map<std::string, Json> arguments = {
      {"set_sync_root", Json{{"path", (app.dir() / "Coffre").string()}, {"adopt", false}}},
      {"set_sync_zone", Json{{"path", "/Famille"}}},
      {"set_notifications", Json{{"enabled", false}}},
      {"set_autostart", Json{{"enabled", false}}},
      {"set_hosts", Json{{"webdavUrl", "http://127.0.0.1:9"}, {"appUrl", "http://127.0.0.1:9"}}},
      {"set_zone_writable", Json{{"path", "/Famille"}, {"writable", true}}},
      {"switch_space", Json{{"id", "0123456789abcdef"}}},
      {"set_sync_options",
       Json{{"pauseOnMetered", true}, {"maxDownloadKiBps", 512}, {"maxUploadKiBps", nullptr}}},
      {"resolve_conflict",
       Json{{"path", "/Famille/a (conflit PC 2024-03-05 14h07).txt"}, {"keep", "original"}}},
  };
  // Generous: the loop is idle, so on a loaded machine under a sanitizer it still answers well
  // within this; a loop held by the command would not answer at all.
  constexpr auto kBound = std::chrono::milliseconds(50) * 10;
  for (const auto& name : local) {
    SCOPED_TRACE(name);
    {
      // Reset for each command so that a flag left by the previous one cannot satisfy the waits
      // below.
      std::scoped_lock lock(mutex);
      inside = false;
      release = false;
    }
    std::promise<CommandOutcome> answered;
    auto outcome = answered.get_future();
    auto found = arguments.find(name);
    dispatcher.dispatch(name, found == arguments.end() ? Json::object() : found->second,
                        [&answered](CommandOutcome o) { answered.set_value(std::move(o)); });
    {
      std::unique_lock lock(mutex);
      // Probing starts only once the wrapper is inside, so every probe lands while the command is
      // held.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    auto worst = std::chrono::steady_clock::duration::zero();
    bool all_ran = true;
    // Up to five probes. Each posts an empty task and waits at most 5 s for it; the loop stops
    // after the first one that does not run, and worst keeps the longest delay.
    for (int tick = 0; tick < 5 && all_ran; ++tick) {
      auto ran = std::make_shared<std::promise<void>>();
      const auto posted = std::chrono::steady_clock::now();
      app.main_loop().post([ran] { ran->set_value(); });
      all_ran = ran->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      worst = std::max(worst, std::chrono::steady_clock::now() - posted);
    }
    {
      // The command is released only after probing, then it must answer within 30 s before the
      // next command starts.
      std::scoped_lock lock(mutex);
      release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(all_ran) << "the main loop was held by " << name;
    EXPECT_LT(worst, kBound);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

// A handler that throws yields a Failed outcome with code "other", not an escaped exception.
TEST(Dispatcher, ExceptionInAHandlerBecomesAnOtherError) {
  testing::AppFixture app;
  commands::CommandTable table;
  table.add({"boom",
             commands::RunsOn::Runtime,
             {},
             [](app::AppState&, const Json&) -> Result<Json> { throw std::runtime_error("boum"); },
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
