/*
 * Calls every listener in id order, which is subscription order, with the mutex held. A listener
 * must not call emit, subscribe or unsubscribe on this hub.
 */
#include "runtime/event_hub.hpp"

namespace ombrix::runtime {

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::scoped_lock lock(mutex_);
  for (auto& [id, listener] : listeners_) listener(event, payload);
}

int EventHub::subscribe(Listener listener) {
  std::scoped_lock lock(mutex_);
  const int id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void EventHub::unsubscribe(int id) {
  std::scoped_lock lock(mutex_);
  listeners_.erase(id);
}

}  // namespace ombrix::runtime
