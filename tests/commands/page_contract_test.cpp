// The contract between the window's page and the native side (ui/src/contract.json, from which the
// page's types are generated): the command table's page commands and their arguments match it,
// and the real commands, run against the development vault, answer and publish the shapes it
// describes. Adding a page command means describing it there and giving it a step below.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "platform/headless/browser_opener.hpp"
#include "platform/linux/freedesktop_trash.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "support/app_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using commands::ArgType;
using commands::CommandOutcome;
using commands::Json;

// Read at run time from the source tree (OMBRIX_SOURCE_DIR), and also named in the problem
// messages below.
const char* const kContractFile = "ui/src/contract.json";

// Gives a null Json when the file cannot be opened, and a discarded value when the text is not
// JSON, since parse is called without exceptions; neither is an object, so
// TheDescriptionIsWellFormed's first assertion reports both cases.
Json load_contract() {
  std::ifstream in(fs::path(OMBRIX_SOURCE_DIR) / kContractFile);
  if (!in) return Json();
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

const Json& contract() {
  // Loaded once, on the first call, and shared by every test in the process.
  static const Json loaded = load_contract();
  return loaded;
}

// "a | b" → {"a", "b"}: the terms of a type expression, in any order.
std::set<std::string> terms_of(const std::string& expression) {
  // Example: " string | null " gives {"string", "null"}; a term with no other character than
  // spaces is cleared by the first erase, and find_last_not_of's npos + 1 wraps to 0, leaving an
  // empty term.
  std::set<std::string> terms;
  std::stringstream in(expression);
  std::string term;
  while (std::getline(in, term, '|')) {
    term.erase(0, term.find_first_not_of(' '));
    term.erase(term.find_last_not_of(' ') + 1);
    terms.insert(term);
  }
  return terms;
}

// The contract's spelling of an argument type of the command table.
std::string expression_of(ArgType type) {
  // A value outside the listed enumerators falls through to "?", which matches no contract type,
  // so the comparison in TheCommandTableMatchesTheDescription reports it.
  switch (type) {
    case ArgType::Text:
      return "string";
    case ArgType::TextOrNull:
      // Written without spaces; comparisons go through terms_of, so the contract may write "null |
      // string".
      return "string|null";
    case ArgType::TextList:
      return "string[]";
    case ArgType::Boolean:
      return "boolean";
    case ArgType::BooleanOrNull:
      return "boolean|null";
    case ArgType::Integer:
      return "integer";
    case ArgType::IntegerOrNull:
      return "integer|null";
    case ArgType::Object:
      return "object";
    case ArgType::ObjectOrNull:
      return "object|null";
  }
  return "?";
}

// The entry a page command of the table would have in the contract (its result left to write).
std::string described(const commands::CommandSpec& command) {
  // Optional arguments get the "?" suffix, the convention check_members and
  // TheCommandTableMatchesTheDescription read back; the text is only a suggestion placed in a
  // failure message.
  Json args = Json::object();
  for (const auto& arg : command.args)
    args[arg.name + (arg.required ? "" : "?")] = expression_of(arg.type);
  return "\"" + command.name + "\": { \"args\": " + args.dump() +
         ", \"result\": \"<its answer's type>\" }";
}

// Checks a value against a type expression; every problem found is added to `problems`, named by
// where it is in the value ("list_zones[0].writable").
class ShapeChecker {
 public:
  // Keeps a reference to the shapes, so they must outlive the checker; every use here passes a
  // member of contract()'s static value.
  explicit ShapeChecker(const Json& shapes) : shapes_(shapes) {}

  // A union fits when any one term fits, and the loop stops there with no problem added. With one
  // term its detailed failures, nested paths included, are kept; with several they are replaced by
  // one line, e.g. 5 against "string|null" gives "where: 5 is none of string|null". An empty
  // expression has no term and always fails this way.
  void check(const Json& value, const std::string& expression, const std::string& where,
             std::vector<std::string>& problems) const {
    std::vector<std::string> failures;
    for (const std::string& term : terms_of(expression)) {
      std::vector<std::string> own;
      check_term(value, term, where, own);
      if (own.empty()) return;  // one term fits
      failures.insert(failures.end(), own.begin(), own.end());
    }
    if (terms_of(expression).size() == 1) {
      problems.insert(problems.end(), failures.begin(), failures.end());
    } else {
      problems.push_back(where + ": " + value.dump() + " is none of " + expression);
    }
  }

  // True when the expression names only types the contract knows.
  bool known(const std::string& expression) const {
    // Any number of "[]" suffixes is stripped ("Zone[][]" looks up "Zone"); a quoted literal such
    // as 'user' is accepted without lookup.
    for (std::string term : terms_of(expression)) {
      while (term.ends_with("[]")) term.resize(term.size() - 2);
      const bool literal = term.size() >= 2 && term.front() == '\'' && term.back() == '\'';
      if (!literal && !kPrimitives.contains(term) && !shapes_.contains(term)) return false;
    }
    return true;
  }

 private:
  // The same six names check_term tests directly; anything else must be a shape.
  inline static const std::set<std::string> kPrimitives = {"string", "boolean", "integer",
                                                           "number", "null",    "object"};

  // Arrays are tried first so that "Zone[]" is not looked up as a shape; each item goes back
  // through check with its index in `where`, e.g. "list_zones[0]".
  void check_term(const Json& value, const std::string& term, const std::string& where,
                  std::vector<std::string>& problems) const {
    // `return wrong();` compiles because wrong returns void.
    const auto wrong = [&] { problems.push_back(where + ": " + value.dump() + " is not " + term); };
    if (term.ends_with("[]")) {
      if (!value.is_array()) return wrong();
      const std::string item = term.substr(0, term.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i)
        check(value[i], item, where + "[" + std::to_string(i) + "]", problems);
      return;
    }
    if (term.size() >= 2 && term.front() == '\'' && term.back() == '\'') {
      // A literal matches only the JSON string between the quotes, never a number or other type.
      if (value != Json(term.substr(1, term.size() - 2))) wrong();
      return;
    }
    if (term == "string") return value.is_string() ? void() : wrong();
    if (term == "boolean") return value.is_boolean() ? void() : wrong();
    // A value such as 3.0 is a number but not an integer; "number" accepts both kinds.
    if (term == "integer") return value.is_number_integer() ? void() : wrong();
    if (term == "number") return value.is_number() ? void() : wrong();
    if (term == "null") return value.is_null() ? void() : wrong();
    if (term == "object") return value.is_object() ? void() : wrong();
    // An unknown type is reported as a contract problem rather than as a mismatch of the value.
    if (!shapes_.contains(term)) {
      problems.push_back(where + ": the contract has no type " + term);
      return;
    }
    if (!value.is_object()) return wrong();
    check_members(value, shapes_[term], term, where, problems);
  }

  // Every member described must be there (unless its name ends with "?") and fit; every member
  // sent must be described.
  void check_members(const Json& value, const Json& members, const std::string& shape,
                     const std::string& where, std::vector<std::string>& problems) const {
    // The described names are gathered while checking so that the second loop can flag members the
    // native side sends beyond them. An optional member that is present is still checked, so
    // sending null needs null in its type.
    std::set<std::string> described_names;
    for (const auto& [key, type] : members.items()) {
      const bool optional = key.ends_with("?");
      const std::string name = optional ? key.substr(0, key.size() - 1) : key;
      described_names.insert(name);
      if (!value.contains(name)) {
        if (!optional)
          problems.push_back(where + ": member " + name + " of " + shape +
                             " is missing from the native answer " + value.dump());
        continue;
      }
      // get<std::string> throws if the contract gives a non-string member type;
      // TheDescriptionIsWellFormed reports those as unknown types first.
      check(value[name], type.get<std::string>(), where + "." + name, problems);
    }
    for (const auto& [key, member] : value.items()) {
      if (!described_names.contains(key))
        problems.push_back(where + ": the native side sends member " + key + " (" + member.dump() +
                           "), which " + shape + " in " + kContractFile + " does not describe");
    }
  }

  const Json& shapes_;
};

// Each problem on its own indented line, appended after a heading in the failure messages.
std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& problem : problems) text += "\n  " + problem;
  return text;
}

// The checks run in order: the four sections must be objects (the test stops at the first missing
// one), then every type expression in shapes, commands, services and events must name known types.
TEST(PageContract, TheDescriptionIsWellFormed) {
  ASSERT_TRUE(contract().is_object()) << kContractFile << " is missing or not JSON";
  for (const char* section : {"shapes", "commands", "services", "events"})
    ASSERT_TRUE(contract().contains(section) && contract()[section].is_object())
        << kContractFile << " has no object \"" << section << "\"";
  const ShapeChecker checker(contract()["shapes"]);
  std::vector<std::string> problems;
  // A type expression that is not a string counts as unknown too.
  const auto known = [&](const Json& expression, const std::string& where) {
    if (!expression.is_string() || !checker.known(expression.get<std::string>()))
      problems.push_back(where + ": unknown type " + expression.dump());
  };
  for (const auto& [name, members] : contract()["shapes"].items())
    for (const auto& [member, type] : members.items()) known(type, name + "." + member);
  for (const char* section : {"commands", "services"}) {
    for (const auto& [name, call] : contract()[section].items()) {
      // An entry without "args" or "result" is reported once and its types are not examined.
      if (!call.contains("args") || !call["args"].is_object() || !call.contains("result")) {
        problems.push_back(name + ": needs \"args\" (an object) and \"result\"");
        continue;
      }
      for (const auto& [arg, type] : call["args"].items()) known(type, name + "(" + arg + ")");
      known(call["result"], name + " → result");
    }
  }
  for (const auto& [name, payload] : contract()["events"].items()) known(payload, name);
  EXPECT_TRUE(problems.empty()) << kContractFile << ":" << joined(problems);
}

// The page commands of the table, their argument names, types and whether each is required, are
// exactly those of the contract.
TEST(PageContract, TheCommandTableMatchesTheDescription) {
  // The comparison runs both ways: table to contract, then contract to table.
  ASSERT_TRUE(contract().is_object() && contract().contains("commands"));
  const Json& described_commands = contract()["commands"];
  const commands::CommandTable table = commands::build_command_table();
  std::vector<std::string> problems;
  for (const auto& [name, command] : table.all()) {
    if (!command.page_may_call) continue;
    if (!described_commands.contains(name)) {
      problems.push_back("the page may call " + name + ", which " + kContractFile +
                         " does not describe; add to its \"commands\": " + described(command));
      continue;
    }
    const Json& args = described_commands[name]["args"];
    // Keyed by the bare name, so a native "adopt" finds the contract's "adopt?".
    std::map<std::string, std::pair<std::string, bool>> contract_args;  // name → (type, required)
    for (const auto& [key, type] : args.items()) {
      const bool optional = key.ends_with("?");
      contract_args[optional ? key.substr(0, key.size() - 1) : key] = {type.get<std::string>(),
                                                                       !optional};
    }
    for (const auto& arg : command.args) {
      auto found = contract_args.find(arg.name);
      if (found == contract_args.end()) {
        problems.push_back(name + ": the native side takes argument " + arg.name + " (" +
                           expression_of(arg.type) + "), which the contract does not describe");
        continue;
      }
      // Compared as sets of terms, so the order and spacing of a union do not matter.
      if (terms_of(found->second.first) != terms_of(expression_of(arg.type)))
        problems.push_back(name + "(" + arg.name + "): the native side takes " +
                           expression_of(arg.type) + ", the contract says " + found->second.first);
      if (found->second.second != arg.required)
        problems.push_back(name + "(" + arg.name + "): the native side has it " +
                           (arg.required ? "required" : "optional") + ", the contract " +
                           (found->second.second ? "required" : "optional (name ending in ?)"));
      // Each matched argument is erased; whatever is left afterwards is described by the contract
      // but not taken by the native side.
      contract_args.erase(found);
    }
    for (const auto& [arg, type] : contract_args)
      problems.push_back(name + ": the contract describes argument " + arg + " (" + type.first +
                         "), which the native side does not take");
  }
  // An entry is accepted only if the table has the command and marks it page-callable.
  for (const auto& [name, entry] : described_commands.items()) {
    const commands::CommandSpec* command = table.find(name);
    if (command == nullptr)
      problems.push_back(kContractFile + std::string(" describes ") + name +
                         ", which the native command table does not have");
    else if (!command->page_may_call)
      problems.push_back(kContractFile + std::string(" describes ") + name +
                         ", which the page may not call (register it with add_for_page)");
  }
  EXPECT_TRUE(problems.empty()) << "the page's contract and the native command table differ:"
                                << joined(problems);
}

// Every page command runs against the development vault, in the order a user meets them, and its
// answer has the shape the contract describes; so have the events published meanwhile.
class PageContractAnswers : public ::testing::Test {
 protected:
  PageContractAnswers() : checker_(contract()["shapes"]) {}

  // Runs a page command; it must answer, with the described shape.
  Json answer(const std::string& name, Json args = Json::object()) {
    // Recorded even when the call fails, so the check at the test's end counts each command that
    // was run.
    called_.insert(name);
    const CommandOutcome outcome = app_.call(name, std::move(args));
    EXPECT_EQ(outcome.kind, CommandOutcome::Kind::Answered)
        << name << ": " << outcome.value.dump() << outcome.refusal;
    EXPECT_TRUE(contract()["commands"].contains(name)) << name << " is not in " << kContractFile;
    // Indexing a const Json with a missing key is not allowed, so the shape check stops here.
    if (!contract()["commands"].contains(name)) return outcome.value;
    std::vector<std::string> problems;
    checker_.check(outcome.value, contract()["commands"][name]["result"].get<std::string>(), name,
                   problems);
    EXPECT_TRUE(problems.empty()) << "the answer of " << name << " differs from " << kContractFile
                                  << ":" << joined(problems);
    return outcome.value;
  }

  // Runs a page command that must fail: its error has the described shape of a command error.
  Json failure(const std::string& name, Json args = Json::object()) {
    called_.insert(name);
    const CommandOutcome outcome = app_.call(name, std::move(args));
    EXPECT_EQ(outcome.kind, CommandOutcome::Kind::Failed)
        << name << ": " << outcome.value.dump() << outcome.refusal;
    std::vector<std::string> problems;
    // Every failure is checked against the contract's "CommandError" shape, which must therefore
    // be among its shapes.
    checker_.check(outcome.value, "CommandError", name + " (its error)", problems);
    EXPECT_TRUE(problems.empty()) << "the error of " << name << " differs from " << kContractFile
                                  << ":" << joined(problems);
    return outcome.value;
  }

  // The test settings pointed at the vault; zone and sync root are set later through the commands.
  static config::Settings vault_settings() {
    auto settings = testing::test_settings();
    settings.webdav_url = testing::vault().webdav_url;
    settings.app_url = testing::vault().app_url;
    return settings;
  }

  testing::TempDir autostart_dir_;
  // Both autostart paths lie in the temporary folder, so set_autostart writes nowhere else.
  std::unique_ptr<platform::Autostart> autostart_ = platform::linux_impl::make_xdg_autostart(
      {autostart_dir_ / "autostart", {autostart_dir_ / "xdg/autostart"}}, "/usr/bin/ombrix");
  // The desktop's trash, which conflict answers put the version set aside in.
  testing::TempDir trash_dir_;
  std::unique_ptr<platform::Trash> trash_ =
      platform::linux_impl::make_freedesktop_trash_at(trash_dir_.path() / "Trash");
  // Declared after the folders and platform objects it receives raw pointers to, so it is built
  // after them and destroyed before them.
  testing::AppFixture app_{vault_settings(), {}, trash_.get(), autostart_.get()};
  ShapeChecker checker_;
  std::set<std::string> called_;
};

TEST_F(PageContractAnswers, EveryPageCommandAndEventHasTheDescribedShape) {
  ASSERT_TRUE(contract().is_object() && contract().contains("commands"));
  const auto& vault = testing::vault();
  const std::string zone = vault.writable_zone;
  constexpr int kFiles = 24;  // enough for deleting them all to be held back
  for (int i = 0; i < kFiles; ++i)
    testing::put_remote_file(zone + "/Contrat/f" + std::to_string(i) + ".txt",
                             "contenu " + std::to_string(i));
  // A 3 MiB file (3 << 20 bytes); its arrival locally is what the wait below takes as the mirror
  // being in place.
  testing::put_remote_file(zone + "/Contrat/grand.bin", std::string(3 << 20, 'g'));
  testing::put_remote_file(zone + "/Vidéos/Vacances/film.txt", "un film");
  // The opener hands the pairing URL to the test's fake browser program, so connect_with_browser
  // can answer connected.
  app_.opener().on_open = [](const std::string& url) {
    return platform::headless::spawn_with_argument(
        std::string(OMBRIX_SOURCE_DIR) + "/tests/support/fake_browser", url);
  };
  testing::TempDir home;
  const fs::path folder = home.path() / "Coffre";
  fs::create_directories(folder);

  // Commands that work before any session come first.
  EXPECT_EQ(answer("get_session")["connected"], false);
  answer("get_sync_status");
  answer("list_held_deletions");
  answer("cancel_pairing");
  EXPECT_EQ(answer("connect_with_browser")["connected"], true);
  app_.workers().wait_idle();
  // Cleared so that later openings, such as reveal_sync_root's, are not passed to the fake
  // browser; opened() still lists them at the end.
  app_.opener().on_open = nullptr;
  EXPECT_FALSE(answer("list_zones").empty());
  answer("set_sync_zone", {{"path", zone}});
  answer("set_sync_root", {{"path", folder.string()}, {"adopt", false}});
  app_.workers().wait_idle();
  // A pass the setting started may be running: sync_now then answers at once.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // Called again on each round and checked by answer each time, so it must answer even while
        // a pass is already running.
        answer("sync_now");
        return fs::exists(folder / "Contrat" / "grand.bin");
      },
      std::chrono::seconds(60)));
  answer("get_sync_status");
  answer("retry_failed_items");

  // Every file of the folder goes: the pass holds the drive's deletions back.
  fs::remove_all(folder / "Contrat");
  // Deleting every file of the folder trips the deletion guard: the pass fails with code "other"
  // and holds the deletions until restore or apply.
  EXPECT_EQ(failure("sync_now")["code"], "other");
  answer("restore_held_deletions");
  app_.workers().wait_idle();
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(folder / "Contrat" / "f0.txt"); },
                                  std::chrono::seconds(60)));
  answer("apply_held_deletions");
  app_.workers().wait_idle();

  // Paused, two conflict copies are answered as the page offers it; resuming carries it out.
  EXPECT_EQ(answer("pause_sync", {{"minutes", 30}})["paused"]["reason"], "user");
  // A pause until resumed replaces the timed one: "until" becomes null.
  EXPECT_TRUE(answer("pause_sync", {{"minutes", nullptr}})["paused"]["until"].is_null());
  ASSERT_TRUE(fs::exists(folder / "Contrat" / "f1.txt") &&
              fs::exists(folder / "Contrat" / "f2.txt"));
  // Copies named with this stamp are what list_conflicts reports, each with the path of its
  // original.
  const std::string stamp = " (conflit Poste 2026-03-05 14h07)";
  testing::write_file(folder / "Contrat" / ("f1" + stamp + ".txt"), "copie 1");
  testing::write_file(folder / "Contrat" / ("f2" + stamp + ".txt"), "copie 2");
  const Json conflicts = answer("list_conflicts");
  ASSERT_EQ(conflicts.size(), 2u) << conflicts.dump();
  EXPECT_EQ(conflicts[0]["originalPath"], zone + "/Contrat/f1.txt");
  // Keeping the copy puts its contents in f1.txt and sends the previous f1.txt to the trash, as
  // the checks below read back.
  EXPECT_EQ(answer("resolve_conflict",
                   {{"path", zone + "/Contrat/f1" + stamp + ".txt"}, {"keep", "copy"}})["path"],
            zone + "/Contrat/f1.txt");
  // Keeping both renames the copy to the given name, and the answer gives the new path.
  EXPECT_EQ(answer("resolve_conflict", {{"path", zone + "/Contrat/f2" + stamp + ".txt"},
                                        {"keep", "both"},
                                        {"name", "f2 (version Poste).txt"}})["path"],
            zone + "/Contrat/f2 (version Poste).txt");
  EXPECT_EQ(testing::read_file(folder / "Contrat" / "f1.txt"), "copie 1");
  EXPECT_EQ(testing::read_file(trash_dir_.path() / "Trash" / "files" / "f1.txt"), "contenu 1");
  EXPECT_EQ(answer("list_conflicts"), Json::array());
  EXPECT_TRUE(answer("resume_sync")["paused"].is_null());
  app_.workers().wait_idle();
  answer("reveal_sync_root");
  EXPECT_EQ(app_.opener().opened().back(), folder.string());

  // The settings panel: notifications, the sync options, start at login, folders left out.
  EXPECT_EQ(answer("set_notifications", {{"enabled", false}})["notifications"], false);
  EXPECT_EQ(answer("get_sync_options")["transferConcurrency"], 4);
  // All five sync options are given in one call, deletionGuardPercent among them.
  const Json options = answer("set_sync_options", {{"pauseOnMetered", false},
                                                   {"maxDownloadKiBps", 512},
                                                   {"maxUploadKiBps", nullptr},
                                                   {"deletionGuardPercent", 30},
                                                   {"transferConcurrency", 2}});
  EXPECT_EQ(options["deletionGuardPercent"], 30);
  EXPECT_EQ(answer("get_autostart")["enabled"], false);
  EXPECT_EQ(answer("set_autostart", {{"enabled", true}})["enabled"], true);
  const Json top = answer("list_dir", {{"path", zone}});
  EXPECT_TRUE(std::any_of(top.begin(), top.end(), [&](const Json& entry) {
    return entry["path"] == zone + "/Vidéos" && entry["isDir"] == true;
  })) << top.dump();
  const Json below = answer("list_dir", {{"path", zone + "/Vidéos"}});
  ASSERT_EQ(below.size(), 1u) << below.dump();
  EXPECT_EQ(below[0]["path"], zone + "/Vidéos/Vacances");
  EXPECT_EQ(answer("list_excluded_folders"), Json::array());
  EXPECT_EQ(answer("set_excluded_folders", {{"paths", Json::array({zone + "/Vidéos"})}}),
            Json::array({zone + "/Vidéos"}));
  EXPECT_EQ(answer("list_excluded_folders"), Json::array({zone + "/Vidéos"}));
  app_.workers().wait_idle();
  answer("disconnect");
  app_.workers().wait_idle();

  // Every command the contract describes must have been run by a step above.
  for (const auto& [name, entry] : contract()["commands"].items())
    EXPECT_TRUE(called_.contains(name)) << name << " is described in " << kContractFile
                                        << " but this test never runs it: add a step for it";

  // The events the page listens to, as the passes above published them.
  std::set<std::string> seen;
  std::vector<std::string> problems;
  // All events published during the run are recorded; those the contract does not name are
  // skipped.
  for (const testing::RecordedEvent& event : app_.events()) {
    if (!contract()["events"].contains(event.name)) continue;
    seen.insert(event.name);
    checker_.check(event.payload, contract()["events"][event.name].get<std::string>(), event.name,
                   problems);
  }
  EXPECT_TRUE(problems.empty()) << "events differ from " << kContractFile << ":"
                                << joined(problems);
  // The four events the page listens to must each have been published at least once.
  for (const char* name : {"sync:status", "sync:activity", "sync:progress", "sync:pass"})
    EXPECT_TRUE(seen.contains(name)) << name << ", which the page listens to, was never published";
}

}  // namespace
}  // namespace ombrix
