/*
 * Connects a platform file watcher on the sync root to the application's change flag.
 * start_watcher checks the root with the sync-root rules. It then asks the factory for a watcher
 * whose callback runs each event through event_signals_change and sets the flag. It stores the
 * watcher, or an empty slot, in AppState.
 */
#include "app/watcher.hpp"

#include "app/app_state.hpp"
#include "app/sync_root_rules.hpp"
#include "base/log.hpp"
#include "sync/policy.hpp"
#include "text/utf8.hpp"

namespace ombrix::app {

bool event_signals_change(const platform::FileEvent& event, sync::OwnWrites* own_writes) {
  switch (event.kind) {
    case platform::FileEvent::Kind::Overflow:
      return true;
    case platform::FileEvent::Kind::MetadataOnly:
      return false;
    case platform::FileEvent::Kind::Created:
    case platform::FileEvent::Kind::Removed:
    case platform::FileEvent::Kind::Renamed:
    case platform::FileEvent::Kind::Modified: {
      const auto name = event.path.filename();
      // A path with no last component cannot be matched against the ignore rules and is not
      // counted.
      if (name.empty()) return false;
      if (sync::is_ignored(text::to_display(name.native()))) return false;
      // Without an own-writes record, every remaining event counts.
      return own_writes == nullptr || !own_writes->is_own(event.path);
    }
  }
  return false;
}

void start_watcher(AppState& state) {
  const config::Settings settings = state.settings();
  const auto& root = settings.sync_root;
  // A refused folder (the home folder, a system folder) is not watched: no pass runs there.
  if (!root || !check_sync_root(*root, protected_folders(settings))) {
    state.set_watcher(nullptr);
    return;
  }
  auto& factory = state.services().watcher_factory;
  // The callback captures a pointer to the flag and its own copy of the own-writes pointer. That
  // copy keeps the record alive for as long as the watcher holds the callback.
  std::atomic<bool>* changed = &state.changed;
  std::shared_ptr<sync::OwnWrites> own_writes = state.own_writes;
  auto started = factory ? factory(*root,
                                   [changed, own_writes](const platform::FileEvent& event) {
                                     if (event_signals_change(event, own_writes.get())) {
                                       changed->store(true);
                                     }
                                   })
                         : Result<std::unique_ptr<platform::FileWatcher>>(
                               AppError::other("aucune surveillance disponible"));
  // A missing factory fails like a watcher that cannot start: it is logged and the slot is
  // emptied.
  if (!started) {
    const auto error =
        AppError::other("surveillance de " + root->string() + " : " + started.error().message());
    log::warning(log::kWatcher, "dossier local non surveillé ({}) — repli sur le sondage",
                 error.message());
    state.set_watcher(nullptr);
    return;
  }
  state.set_watcher(std::make_unique<Watcher>(std::move(*started)));
}

}  // namespace ombrix::app
