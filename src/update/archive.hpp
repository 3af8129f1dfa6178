// Unpacking an update archive (a gzip-compressed tar of a relocatable tree) into a new folder,
// refusing anything that could write outside it: absolute names, "..", symbolic links whose
// target leaves the tree, hard links to anything but a file already unpacked, device files and
// fifos, and names that pass through a symbolic link. Called from a worker thread; touches only
// the destination folder.
#pragma once

#include <filesystem>

#include "base/app_error.hpp"

namespace ombrix::update {

// Unpacks `archive` into `destination`, which must not exist yet (it is created). Every file and
// folder is flushed to disk before this returns. On failure the destination may hold part of the
// tree: the caller removes it.
Status unpack_archive(const std::filesystem::path& archive,
                      const std::filesystem::path& destination);

}  // namespace ombrix::update
