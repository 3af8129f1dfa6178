/*
 * Reports whether this build has web developer tools, and strips the automation option from the
 * arguments only in such builds.
 */
#include "desktop/automation.hpp"

#include <algorithm>
#include <string_view>

namespace ombrix::desktop {

bool developer_tools_built_in() {
#ifdef OMBRIX_WEB_DEVELOPER_TOOLS
  return true;
#else
  return false;
#endif
}

bool take_automation_option(std::vector<char*>& arguments) {
  if (!developer_tools_built_in() || arguments.empty()) return false;
  // Index 0, the program name, is never examined. Every later copy is removed, e.g. {prog,
  // --automation, x} becomes {prog, x}.
  const auto first = arguments.begin() + 1;
  const auto kept = std::remove_if(first, arguments.end(), [](const char* argument) {
    return std::string_view(argument) == "--automation";
  });
  const bool found = kept != arguments.end();
  arguments.erase(kept, arguments.end());
  return found;
}

}  // namespace ombrix::desktop
