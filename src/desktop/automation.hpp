// The `--automation` option of development and test builds: the window is then driven by
// WebKitWebDriver (which starts the program with it). A Release build has no such option.
// Called once by main() before the entry parses the arguments.
#pragma once

#include <vector>

namespace ombrix::desktop {

// Whether this build lets WebKit's inspector and WebDriver automation in.
bool developer_tools_built_in();

// Takes `--automation` out of the arguments (after the program name) when this build allows
// automation, and answers whether it was there. In a build without automation the arguments are
// left alone, so the entry refuses the option as unknown.
bool take_automation_option(std::vector<char*>& arguments);

}  // namespace ombrix::desktop
