// Fans page events out to whoever listens (the window, `ombrix events` connections). Listeners
// are called on the emitting thread and must not block (they queue the event and return).
// All members are safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/events.hpp"

namespace ombrix::runtime {

class EventHub final : public platform::EventSink {
 public:
  using Listener = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  int subscribe(Listener listener);
  void unsubscribe(int id);

 private:
  std::mutex mutex_;  // guards listeners_ and next_id_; listeners run under it, so never block
  std::map<int, Listener> listeners_;
  int next_id_ = 1;
};

}  // namespace ombrix::runtime
