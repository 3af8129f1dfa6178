// Whether one syncfs() of a file system is known to bring every file's data on it to the disk.
// It is not on FUSE (the kernel does not pass it to the daemon: an encrypted folder or a network
// mount keeps the data in its own caches) nor, as far as this program knows, on network file
// systems; there each file must be flushed itself. Stateless, safe from any thread.
#pragma once

#include <filesystem>

#include "files/local_fs.hpp"

namespace ombrix::files {

// True only for the file system types (statfs's f_type) known to honour syncfs: the local disk
// file systems (ext2/3/4, XFS, Btrfs, F2FS, JFS, ReiserFS, bcachefs), overlayfs (which syncs its
// upper layer) and the memory file systems (nothing to flush). False for FUSE, network file
// systems and anything else.
bool syncfs_covers_files(long file_system_type);

// The same for the file system that holds `path` (its type asked of `local`); false when it
// cannot be told.
bool syncfs_covers_files_at(const std::filesystem::path& path, LocalFs& local = posix_fs());

}  // namespace ombrix::files
