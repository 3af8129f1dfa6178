// The freedesktop.org trash, kept by this program itself so that every entry survives a power
// cut: the info file ("info/<name>.trashinfo", the original path and the deletion date) is
// flushed, with its folder, before the file is moved into "files/", so that the trash never holds
// a file without its origin or an empty info file. The home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) for files on its file system; for others, the trash of the file's mount:
// "$topdir/.Trash/$uid" when ".Trash" is a sticky folder (not a link), else "$topdir/.Trash-$uid".
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/trash.hpp"

namespace ombrix::platform::linux_impl {

// Where no trash can be had on the file's file system (none can be created, or the move would
// cross file systems), move_to_trash answers false and the caller removes the file as it would
// without a trash. A trash whose "info" or "files" folder cannot be made or is not this user's
// refuses the file: Other "mise à la corbeille de {} : {}", the file in place.
std::unique_ptr<Trash> make_freedesktop_trash();

// The same with the home trash at `home_trash` instead of the one the environment names.
std::unique_ptr<Trash> make_freedesktop_trash_at(std::filesystem::path home_trash);

}  // namespace ombrix::platform::linux_impl
