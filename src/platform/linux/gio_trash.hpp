// The freedesktop trash through GIO (g_file_trash): the trash of the user's home for files on the
// home's file system, the ".Trash-UID" folder of other mounts. Stateless; safe from any thread.
#pragma once

#include <memory>

#include "platform/trash.hpp"

namespace ombrix::platform::linux_impl {

// Where the file system has no trash (G_IO_ERROR_NOT_SUPPORTED), move_to_trash answers false and
// the caller removes the file as it would without a trash.
std::unique_ptr<Trash> make_gio_trash();

}  // namespace ombrix::platform::linux_impl
