// WebDriver automation of the window: the `--automation` option exists in development and test
// builds only, and the window's web context accepts an automation session (with a view made for
// it) only when the option was given.
#include "desktop/automation.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "desktop/content_policy.hpp"
#include "desktop/desktop_shell.hpp"
#include "desktop/main_window.hpp"
#include "platform/headless/asset_allow_list.hpp"

namespace ombrix {
namespace {

// The test build's Debug flag decides two things, and they must agree: whether developer tools are
// built in, and whether the default window options ask for them. A Release build gets neither.
TEST(Automation, DeveloperToolsComeWithDebugBuildsOnly) {
  EXPECT_EQ(desktop::developer_tools_built_in(), OMBRIX_TEST_DEBUG_BUILD != 0);
  EXPECT_EQ(desktop::build_window_options().developer_tools, OMBRIX_TEST_DEBUG_BUILD != 0);
}

// Each case gives an argument vector and what should remain of it. Only an exact "--automation"
// past the program's name is removed, wherever it stands among the other arguments. The return
// value says whether it was found.
TEST(Automation, TheOptionIsTakenOutOfTheArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
    bool taken;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"alone", {"ombrix", "--automation"}, true, {"ombrix"}},
      {"before a mode", {"ombrix", "--automation", "--headless"}, true, {"ombrix", "--headless"}},
      {"after a mode", {"ombrix", "call", "--automation"}, true, {"ombrix", "call"}},
      {"absent", {"ombrix", "--headless"}, false, {"ombrix", "--headless"}},
      {"only the exact option", {"ombrix", "--automation=1"}, false, {"ombrix", "--automation=1"}},
      {"never the program's name", {"--automation"}, false, {"--automation"}},
  };
  // The option is taken only where developer tools are built in, so the `taken` answers in the
  // table hold only for a Debug build. This assertion names the wrong build type instead of
  // failing case by case.
  ASSERT_TRUE(desktop::developer_tools_built_in()) << "the suite runs in a Debug build";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // take_automation_option edits raw `char*` arguments as main receives them. `storage` owns the
    // strings those pointers point into, so it must outlive `arguments`.
    std::vector<std::string> storage = c.given;
    std::vector<char*> arguments;
    for (std::string& argument : storage) arguments.push_back(argument.data());
    EXPECT_EQ(desktop::take_automation_option(arguments), c.taken);
    std::vector<std::string> left(arguments.begin(), arguments.end());
    EXPECT_EQ(left, c.left);
  }
}

// Builds a real window first without automation, then with it. Both the view and its web context
// must report automation exactly when the option asked for it.
TEST(Automation, TheWebContextAcceptsASessionOnlyWhenAsked) {
  ASSERT_TRUE(desktop::start_gtk()) << "no display";
  platform::headless::AssetAllowList scope;
  for (const bool automation : {false, true}) {
    SCOPED_TRACE(automation ? "with --automation" : "without");
    desktop::WindowOptions options{std::string(desktop::kPageOrigin) + "/", true};
    options.automation = automation;
    desktop::MainWindow window(
        options, scope, [](std::string_view) {}, [](const std::string&) {});
    EXPECT_EQ(webkit_web_view_is_controlled_by_automation(window.view()), automation);
    EXPECT_EQ(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(window.view())),
              automation);
  }
}

}  // namespace
}  // namespace ombrix
