// The sync-setting commands: what is mirrored and how (folder, zone, per-zone writability,
// notifications, service addresses), and showing the mirrored folder. All run on the calling
// thread and change the settings under their lock, saving before they release it.
#pragma once

namespace ombrix::commands {

class CommandTable;

void register_sync_setting_commands(CommandTable& table);

}  // namespace ombrix::commands
