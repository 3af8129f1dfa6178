/*
 * Each notification becomes one information record under the sync target, holding title and body.
 */
#include "platform/headless/log_notifier.hpp"

#include "base/log.hpp"

namespace ombrix::platform::headless {

void LogNotifier::notify(const std::string& title, const std::string& body) {
  log::info(log::kSync, "notification : {} — {}", title, body);
}

}  // namespace ombrix::platform::headless
