// The commands that choose the drive folders left out of the mirror: list_excluded_folders reads
// the setting (calling thread); set_excluded_folders checks each new folder on the drive (runtime:
// it talks to the network), stops the running pass, saves the list and starts a new pass.
#pragma once

namespace ombrix::commands {

class CommandTable;

void register_excluded_folder_commands(CommandTable& table);

}  // namespace ombrix::commands
