// Notifications without a desktop: each one becomes an information record of the sync target.
#pragma once

#include "platform/notifier.hpp"

namespace ombrix::platform::headless {

class LogNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override;
};

}  // namespace ombrix::platform::headless
