/*
 * Checks the release manifest for a newer version and installs it into the user installation.
 * check_for_update fetches and parses the manifest and returns an Offer only when its version is
 * strictly newer than the running one. install_update refuses any copy but the user installation
 * and checks the signature's trusted comment before downloading. Then, holding the InstallLock, it
 * streams the archive into a temporary file in the root, verifies it, unpacks it into a partial
 * folder, renames that into versions/, flushes, and switches `current`. Cleanup objects remove the
 * archive on every return and the partial folder on any return before its rename.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "build_config.hpp"
#include "update/archive.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

namespace ombrix::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ombrix_desktop_lib::updater";

// A version becomes a folder name: only the characters a semantic version may hold.
bool safe_folder_name(const std::string& version) {
  // A leading dot is refused so that no version can name ".", ".." or the dot-prefixed leftovers;
  // the allowed characters exclude "/", so the name stays a single folder inside versions/.
  if (version.empty() || version.front() == '.') return false;
  for (char c : version) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '+';
    if (!allowed) return false;
  }
  return true;
}

// Rounds up to whole MiB: 1 byte gives 1 and 1 MiB plus 1 byte gives 2. The free space in the
// message is rounded down (>> 20), so it never overstates what remains.
std::uint64_t mib(std::uint64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; }

// Refuses to start writing an archive of `archive_bytes` where the install would not fit.
Status check_free_space(const fs::path& folder, std::uint64_t archive_bytes) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return install_error(errno, LocalOp::Stat, folder);
  const std::uint64_t available =
      static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  // With space_needed at four times the archive, a 100 MiB archive needs 400 MiB free.
  const std::uint64_t needed = space_needed(archive_bytes);
  if (available < needed)
    return AppError::other(fmt::format(
        "Il n'y a pas assez de place libre dans {} pour la mise à jour : il faut {} Mio et il en "
        "reste {} Mio.",
        folder.string(), mib(needed), available >> 20));
  return ok();
}

// The signed trusted comment must name the manifest's version, a version newer than ours and
// our platform: a correctly signed older release cannot be passed off as a newer one.
Status check_signed_release(const UpdaterSettings& settings, const Offer& offer,
                            const PublicKey& key, const Signature& signature) {
  // The comment must be proven authentic before its words are used to judge the release.
  OMBRIX_TRY(verify_trusted_comment(key, signature));
  auto release = parse_trusted_comment(signature.trusted_comment);
  if (!release) return release.error();
  if (release->platform != settings.target)
    return AppError::other(fmt::format(
        "La mise à jour est refusée : elle est signée pour la plateforme {}, pas pour {}.",
        release->platform, settings.target));
  if (release->version != offer.version)
    return AppError::other(fmt::format(
        "La mise à jour est refusée : sa signature est celle de la version {}, alors que le "
        "manifeste annonce la version {}.",
        release->version, offer.version));
  const auto signed_version = parse_version(release->version);
  const auto ours = parse_version(settings.current_version);
  // An unparsable signed or running version is refused like an older one, and so is an equal
  // version: only a proven strict increase passes.
  if (!signed_version || !ours || compare_versions(*signed_version, *ours) <= 0)
    return AppError::other(fmt::format(
        "La mise à jour est refusée : la version {} n'est pas plus récente que la version {} en "
        "service.",
        release->version, settings.current_version));
  return ok();
}

// Removes a path when the install fails before it is handed on.
class Cleanup {
 public:
  // Holds one path, which destruction removes recursively, ignoring errors, unless release()
  // cleared it first.
  explicit Cleanup(fs::path path) : path_(std::move(path)) {}
  ~Cleanup() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Streams the archive into `fd` (the caller's temporary file) and flushes it.
Status download_archive(const UpdaterSettings& settings, const Offer& offer, int fd,
                        const fs::path& file,
                        const std::function<void(const InstallEvent&)>& on_event) {
  DownloadHandlers handlers;
  handlers.started = [&](std::optional<std::uint64_t> length) -> Status {
    // Without a Content-Length the archive may reach the cap.
    OMBRIX_TRY(check_free_space(settings.layout.root, length.value_or(settings.max_archive_bytes)));
    InstallEvent event;
    event.kind = InstallEvent::Kind::Started;
    event.content_length = length;
    on_event(event);
    return ok();
  };
  handlers.progress = [&](std::uint64_t chunk) {
    InstallEvent event;
    event.kind = InstallEvent::Kind::Progress;
    event.chunk_length = chunk;
    on_event(event);
  };
  Status fetched = fetch_to_file(
      offer.url, fd, file, settings.layout.root,
      FetchLimits{settings.max_archive_bytes, settings.archive_timeout, settings.stop}, handlers);
  // The flush runs only after a successful fetch, so the bytes are on disk before verifying and
  // unpacking; a failure names the root for the person.
  if (fetched && ::fsync(fd) != 0)
    fetched = install_error(errno, LocalOp::Flush, file, settings.layout.root);
  // Finished is sent only when both the download and the flush succeeded.
  if (!fetched) return fetched;
  InstallEvent finished;
  finished.kind = InstallEvent::Kind::Finished;
  on_event(finished);
  return ok();
}

}  // namespace

std::uint64_t space_needed(std::uint64_t archive_bytes) { return archive_bytes * 4; }

// Fixed values come from the build configuration; the layout and the executable path are read from
// the environment at each call.
UpdaterSettings build_settings() {
  UpdaterSettings settings;
  settings.endpoint = build::kUpdateEndpoint;
  settings.public_key = build::kUpdatePubkey;
  settings.target = std::string(kPlatformTarget);
  settings.current_version = build::kVersion;
  settings.layout = default_layout();
  settings.executable = running_executable();
  return settings;
}

Result<std::optional<Offer>> check_for_update(const UpdaterSettings& settings) {
  const auto ours = parse_version(settings.current_version);
  if (!ours)
    return AppError::other(
        fmt::format("La version en service ({}) est invalide.", settings.current_version));
  // The manifest is capped at kMaxManifestBytes, the same limit parse_manifest enforces, and the
  // fetch obeys settings.stop like the archive download.
  auto text = fetch_text(settings.endpoint,
                         FetchLimits{kMaxManifestBytes, settings.manifest_timeout, settings.stop});
  if (!text) {
    log::warning(kLogTarget, "manifeste {} : {}", settings.endpoint, text.error().message());
    return text.error();
  }
  auto entry = parse_manifest(*text, settings.target);
  if (!entry) {
    log::warning(kLogTarget, "manifeste {} : {}", settings.endpoint, entry.error().message());
    return entry.error();
  }
  // parse_manifest already refused an invalid version, so `theirs` holds a value here.
  const auto theirs = parse_version(entry->version);
  // An equal or older manifest version is not an error: an empty optional means up to date.
  if (compare_versions(*theirs, *ours) <= 0) return std::optional<Offer>();
  Offer offer;
  offer.version = entry->version;
  offer.current_version = settings.current_version;
  offer.notes = entry->notes;
  offer.pub_date = entry->pub_date;
  offer.url = entry->url;
  offer.signature = entry->signature;
  log::info(kLogTarget, "version {} disponible (installée : {})", offer.version,
            offer.current_version);
  return std::optional<Offer>(std::move(offer));
}

Status install_update(const UpdaterSettings& settings, const Offer& offer,
                      const std::function<void(const InstallEvent&)>& on_event) {
  const InstallLayout& layout = settings.layout;
  // Only the user installation goes on; the other kinds return before anything is parsed, locked
  // or written.
  switch (copy_kind(layout, settings.executable)) {
    case CopyKind::UserInstallation:
      break;
    case CopyKind::PackageManager:
      return AppError::other(kPackageManagerMessage);
    case CopyKind::Elsewhere:
      return AppError::other(fmt::format(
          "Cette copie d'Ombrix ({}) ne se met pas à jour : seule l'installation dans {} est "
          "remplacée.",
          settings.executable.string(), layout.versions().string()));
  }
  // The version becomes a folder name below, so it must pass both the character check and a
  // version parse.
  if (!safe_folder_name(offer.version) || !parse_version(offer.version))
    return AppError::other(fmt::format("La version proposée ({}) est invalide.", offer.version));
  auto key = parse_public_key(settings.public_key);
  if (!key) return key.error();
  auto signature = parse_signature(offer.signature);
  if (!signature) return signature.error();
  // The trusted comment is judged before the lock is taken or anything is fetched, so a mismatched
  // release costs no transfer.
  if (auto release = check_signed_release(settings, offer, *key, *signature); !release) {
    log::error(kLogTarget, "version {} refusée : {}", offer.version, release.error().message());
    return release.error();
  }

  // From here the folder changes, so a concurrent install makes this fail at once; leftovers of an
  // interrupted install are swept only while the lock is held.
  auto lock = InstallLock::acquire(layout);
  if (!lock) return lock.error();
  sweep_leftovers(layout);
  std::error_code error;
  fs::create_directories(layout.versions(), error);
  if (error) return install_error(error.value(), LocalOp::MakeFolder, layout.versions());
  // The archive goes next to the versions, on the same file system, and never into versions/.
  std::string pattern = (layout.root / ".download-XXXXXX").string();
  // mkostemp fills in the XXXXXX in place, so `pattern` then holds the real file name; O_CLOEXEC
  // keeps the descriptor out of programs this process executes.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return install_error(errno, LocalOp::Create, pattern, layout.root);
  const fs::path archive = pattern;
  // Never released: the archive is removed whenever install_update returns, success included,
  // since only its unpacked copy is kept.
  Cleanup remove_archive(archive);
  log::info(kLogTarget, "téléchargement de {}", offer.url);
  Status downloaded = download_archive(settings, offer, fd, archive, on_event);
  ::close(fd);
  // The descriptor is closed before a download failure is returned, so it is closed on both paths.
  OMBRIX_TRY(downloaded);
  if (auto verified = verify_file(*key, *signature, archive); !verified) {
    log::error(kLogTarget, "archive {} refusée : {}", offer.url, verified.error().message());
    return verified.error();
  }

  // A partial folder of the same version from an earlier attempt is cleared before unpacking; the
  // Cleanup removes the folder again if any later step fails.
  const fs::path partial = layout.versions() / (".partial-" + offer.version);
  fs::remove_all(partial, error);
  Cleanup remove_partial(partial);
  OMBRIX_TRY(unpack_archive(archive, partial));
  // The unpacked tree must hold the program at bin/ombrix, the path current_executable() reaches
  // through `current`.
  if (!fs::is_regular_file(partial / "bin" / "ombrix", error))
    return AppError::other(
        "L'archive de mise à jour est refusée : elle ne contient pas bin/ombrix.");

  const fs::path destination = layout.versions() / offer.version;
  // Read before switching, so prune_versions keeps both the new version and the one that was
  // current as a fallback.
  const std::string previous = current_version_name(layout);
  if (fs::exists(fs::symlink_status(destination, error))) {
    // A folder of that version from an earlier attempt: set aside, then replaced.
    const fs::path aside = layout.versions() / (".old-" + offer.version);
    fs::remove_all(aside, error);
    fs::rename(destination, aside, error);
    if (error) return install_error(error.value(), LocalOp::Rename, destination);
  }
  // The partial folder and the destination both sit in versions/, so the rename is atomic and a
  // half-unpacked tree never appears under the version's name.
  if (::rename(partial.c_str(), destination.c_str()) != 0)
    return install_error(errno, LocalOp::Rename, destination);
  // From here the folder belongs to versions/ and must survive the return.
  remove_partial.release();
  // The new version's files and folders are on disk already; its name in versions/ must be too
  // before `current` names it.
  OMBRIX_TRY(flush_folder(layout.versions()));
  OMBRIX_TRY(switch_current(layout, offer.version));
  log::info(kLogTarget, "version {} installée", offer.version);
  // Launcher and pruning failures are only logged: the new version is already current and usable.
  if (auto written = write_launchers(layout); !written)
    log::warning(kLogTarget, "lanceur non écrit : {}", written.error().message());
  if (auto pruned = prune_versions(layout, offer.version, previous); !pruned)
    log::warning(kLogTarget, "anciennes versions : {}", pruned.error().message());
  return ok();
}

}  // namespace ombrix::update
