// The file commands: preview_file, open_file, download_file, upload_file, rename_entry,
// delete_entry and create_folder. Each runs on the worker pool with a copy of the drive client
// and of the settings; no lock is held across a request or a file transfer.
#pragma once

#include "commands/command_table.hpp"

namespace ombrix::commands {

void register_file_commands(CommandTable& table);

}  // namespace ombrix::commands
