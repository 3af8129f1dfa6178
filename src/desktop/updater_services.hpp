// The updater services of the page: updater:check and updater:downloadAndInstall, served on the
// updater's own thread (never the sync workers: a download may take minutes) and answered
// through the bridge. Remembers the offer of the last check, which an install without one checks
// again for. Registered by the desktop shell on the main thread; the shared state is guarded by
// its own mutex.
#pragma once

#include <string_view>

#include "desktop/bridge.hpp"
#include "update/updater.hpp"

namespace ombrix::runtime {
class WorkerPool;
}

namespace ombrix::desktop {

// The updater settings of this build; a build with developer tools takes the endpoint and the
// public key from OMBRIX_UPDATE_ENDPOINT and OMBRIX_UPDATE_PUBKEY when they are set (tests and a
// local release server), a release build never does.
update::UpdaterSettings updater_settings();

// Whether this build updates itself: it has both an update address and a public key. Without
// them a check fails at once with the code kUpdatesDisabledCode and the sentence
// "Mises à jour automatiques désactivées dans cette version", which the strip shows.
bool updates_enabled(const update::UpdaterSettings& settings);
inline constexpr std::string_view kUpdatesDisabledCode = "updates_disabled";

// Adds both services to the bridge, run on `updater_thread` (a pool of one thread that outlives
// them, stopped before the bridge goes). Progress of an install goes to the page as events of the
// name the page gives in {event} (one starting with "updater:"), as {event, data}. Also sweeps,
// on that thread, what an interrupted install of this user installation left.
void add_updater_services(PageBridge& bridge, runtime::WorkerPool& updater_thread,
                          update::UpdaterSettings settings);

// The offer as the page sees it: {version, currentVersion, notes, pubDate}.
Json offer_to_json(const update::Offer& offer);

// One install event as the page sees it: {event: "Started", data: {contentLength?}}, …
Json install_event_to_json(const update::InstallEvent& event);

}  // namespace ombrix::desktop
