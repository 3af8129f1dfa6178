// Where events for the page go ("sync:status", "sync:activity", "sync:progress"): the desktop
// window, the `ombrix events` listeners, or nothing. emit() is safe from any thread and never
// blocks on a slow listener.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrix::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace ombrix::platform
