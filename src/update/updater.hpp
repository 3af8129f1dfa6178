// Self-update: asks the release manifest whether a newer version exists for this platform, and
// installs it into the user installation. Install, in order:
//   1. refuse a copy that is not the user installation (a package manager's copy is updated by
//      the package manager), a public key that does not parse, and a signature whose trusted
//      comment ("ombrix VERSION PLATFORM …", covered by the global signature) does not name the
//      manifest's version, a version newer than ours, and our platform: all before any download;
//   2. take the installation's lock (one install at a time, across processes) and sweep what an
//      interrupted install left;
//   3. stream the archive to a temporary file inside the installation root (Started, Progress,
//      Finished events), within the size cap, the free space and the time-out;
//   4. verify the archive's prehashed minisign signature with the build's key;
//   5. unpack into a partial folder, flushed to disk, then rename it to versions/<version> and
//      flush versions/;
//   6. switch `current` to it atomically, write the launchers, and prune every version but the
//      new one and the one `current` pointed to before.
// Nothing is unpacked before step 4 passes, and `current` changes only in step 6, so any failure
// leaves the installation as it was (the partial folder and temporary file are removed).
// Functions block: call them from the updater's own thread. Settings are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/app_error.hpp"
#include "build_config.hpp"
#include "update/installation.hpp"

namespace ombrix::update {

struct UpdaterSettings {
  std::string endpoint;         // the release manifest's address
  std::string public_key;       // base64 of the minisign public key text
  std::string target;           // the platform entry of the manifest
  std::string current_version;  // this program's version
  InstallLayout layout;
  std::filesystem::path executable;  // the running program, to tell which kind of copy it is
  // The largest archive downloaded (a build setting).
  std::uint64_t max_archive_bytes = build::kUpdateMaxArchiveMib * 1024 * 1024;
  // From asking to the last byte, for the manifest and for the archive.
  std::chrono::milliseconds manifest_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds archive_timeout = std::chrono::minutes(30);
  std::stop_token stop;  // requested when the program quits: a download under way ends
};

// The free space an install needs beside an archive of `archive_bytes`: the archive and its
// unpacked tree, counted as three times the archive (what gzip usually saves on a program).
std::uint64_t space_needed(std::uint64_t archive_bytes);

// The settings of this build (endpoint, key, version, platform, the user's layout, this program).
UpdaterSettings build_settings();

struct Offer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// The offer when the manifest names a newer version than ours, nothing when it does not.
Result<std::optional<Offer>> check_for_update(const UpdaterSettings& settings);

struct InstallEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started, when the server said
  std::uint64_t chunk_length = 0;               // Progress
};

// Downloads, verifies and installs the offer (steps above); `on_event` is called on this thread.
// Every failure is one French sentence.
Status install_update(const UpdaterSettings& settings, const Offer& offer,
                      const std::function<void(const InstallEvent&)>& on_event);

// The French message of a copy that the package manager owns.
inline constexpr const char* kPackageManagerMessage =
    "Cette copie d'Ombrix a été installée par le gestionnaire de paquets : mettez-la à jour avec "
    "lui.";

}  // namespace ombrix::update
