// Self-update: asks the release manifest whether a newer version exists for this platform, and
// installs it into the user installation. Install, in order:
//   1. refuse a copy that is not the user installation (a package manager's copy is updated by
//      the package manager), and a public key that does not parse, before any download;
//   2. stream the archive to a temporary file inside the installation root (Started, Progress,
//      Finished events);
//   3. verify the minisign signature and its trusted comment with the build's key;
//   4. unpack into a partial folder, flushed to disk, then rename it to versions/<version>;
//   5. switch `current` to it atomically, write the launchers, and prune every version but the
//      new one and the one `current` pointed to before.
// Nothing is unpacked before step 3 passes, and `current` changes only in step 5, so any failure
// leaves the installation as it was (the partial folder and temporary file are removed).
// Functions block: call them from a worker thread. Settings are plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app_error.hpp"
#include "update/installation.hpp"

namespace ombrix::update {

struct UpdaterSettings {
  std::string endpoint;         // the release manifest's address
  std::string public_key;       // base64 of the minisign public key text
  std::string target;           // the platform entry of the manifest
  std::string current_version;  // this program's version
  InstallLayout layout;
  std::filesystem::path executable;  // the running program, to tell which kind of copy it is
};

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
Status install_update(const UpdaterSettings& settings, const Offer& offer,
                      const std::function<void(const InstallEvent&)>& on_event);

// The French message of a copy that the package manager owns.
inline constexpr const char* kPackageManagerMessage =
    "Cette copie d'Ombrix a été installée par le gestionnaire de paquets : mettez-la à jour avec "
    "lui.";

}  // namespace ombrix::update
