// The sync-setting commands: what is mirrored and how (folder, zone, per-zone writability,
// notifications, service addresses, the sync options: pause on metered networks, bandwidth
// limits, the deletion guard and transfers at once), and showing the mirrored folder. All run on
// the calling thread and change the settings under their lock, saving before they release it.
#pragma once

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace ombrix::commands {

class CommandTable;

void register_sync_setting_commands(CommandTable& table);

// The sync options as get_sync_options and set_sync_options answer them:
// {"pauseOnMetered": bool, "maxDownloadKiBps": N | null, "maxUploadKiBps": N | null,
//  "deletionGuardPercent": N, "transferConcurrency": N}.
nlohmann::ordered_json sync_options_json(const config::Settings& settings);

}  // namespace ombrix::commands
