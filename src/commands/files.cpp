/*
 * Serves the drive file commands: preview, open, download, upload, rename, delete and folder
 * creation. Each builds a drive client through app::drive_client. Those that need a local file
 * prefer the mirrored copy found by local_copy, and otherwise fetch the file into the cache folder
 * or a download folder. All seven are registered with add, not add_for_page, so the page cannot
 * call them; all run on the worker pool.
 */
#include "commands/files.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "app/app_state.hpp"
#include "app/remote_clients.hpp"
#include "commands/local_files.hpp"
#include "platform/asset_scope.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"
#include "text/utf8.hpp"

namespace ombrix::commands {
namespace {

namespace fs = std::filesystem;

// Where previews and opened files are fetched, under the application's cache folder.
constexpr std::string_view kPreviewFolder = "apercu";

// Builds the {kind} object that every preview answer starts from; the kinds used below are
// unsupported, tooLarge, text and ready.
Json preview_kind(std::string_view kind) {
  Json answer = Json::object();
  answer["kind"] = kind;
  return answer;
}

// The local file of a drive path for preview_file and open_file: the mirrored copy when there is
// one, otherwise the file fetched into the cache folder under its name.
Result<fs::path> fetch_into_cache(const webdav::WebDavClient& client, std::string_view path) {
  // The drive name must pass check_local_name before it becomes part of a local path; its error
  // ends the fetch.
  const std::string_view name = drive_file_name(path);
  OMBRIX_TRY(check_local_name(name, path));
  Result<fs::path> cache = platform::cache_dir();
  if (!cache) {
    return AppError::other(
        fmt::format("dossier de cache introuvable : {}", cache.error().message()));
  }
  // Existing::Replace means a later fetch of the same name overwrites the earlier cached file.
  // Because the cache path uses only the last name, two drive files with the same name share one
  // cache entry.
  return fetch_into(client, path, *cache / kPreviewFolder / fs::path(std::string(name)),
                    Existing::Replace);
}

Result<Json> preview_file(app::AppState& state, const Json& args) {
  const auto path = args.at("path").get<std::string>();
  const std::string_view name = drive_file_name(path);
  const Media media = media_of(name);
  // Unsupported media is answered before any connection or file access.
  if (media == Media::None) return preview_kind("unsupported");

  std::optional<fs::path> file = local_copy(state.settings(), path);
  if (!file) {
    Result<webdav::WebDavClient> client = app::drive_client(state);
    if (!client) return client.error();
    Result<std::optional<webdav::RemoteEntry>> entry = client->stat(path);
    if (!entry) return entry.error();
    // The limit applies only when the server reports a size; a missing entry, or one with no size,
    // goes on to the fetch. A reported size above kPreviewMaxBytes answers {kind: "tooLarge",
    // bytes: size}.
    if (*entry && (*entry)->size && *(*entry)->size > kPreviewMaxBytes) {
      Json answer = preview_kind("tooLarge");
      answer["bytes"] = *(*entry)->size;
      return answer;
    }
    Result<fs::path> fetched = fetch_into_cache(*client, path);
    if (!fetched) return fetched.error();
    file = *std::move(fetched);
  }

  if (media == Media::Text) {
    // A file that read_text_preview cannot show as text (no prefix) is answered as unsupported
    // rather than as an error; truncated tells the caller that the text was cut.
    Result<std::optional<text::CharPrefix>> prefix = read_text_preview(*file);
    if (!prefix) return prefix.error();
    if (!*prefix) return preview_kind("unsupported");
    Json answer = preview_kind("text");
    answer["text"] = std::move((*prefix)->text);
    answer["truncated"] = (*prefix)->truncated;
    return answer;
  }
  // Images and PDFs are answered by local path, so the file is first allowed in the asset scope; a
  // refusal becomes an Other error naming the file.
  if (Status allowed = state.services().asset_scope.allow(*file); !allowed) {
    return AppError::other(fmt::format("aperçu de « {} » refusé par le bac à sable : {}", name,
                                       allowed.error().message()));
  }
  Json answer = preview_kind("ready");
  answer["path"] = file->string();
  answer["media"] = media == Media::Pdf ? "pdf" : "image";
  return answer;
}

Result<Json> open_file(app::AppState& state, const Json& args) {
  const auto path = args.at("path").get<std::string>();
  // The client is built before the mirrored copy is looked for, so a failing connection ends the
  // command even when a local copy exists.
  Result<webdav::WebDavClient> client = app::drive_client(state);
  if (!client) return client.error();
  std::optional<fs::path> file = local_copy(state.settings(), path);
  if (!file) {
    Result<fs::path> fetched = fetch_into_cache(*client, path);
    if (!fetched) return fetched.error();
    file = *std::move(fetched);
  }
  if (Status opened = state.services().opener.open_path(*file); !opened) {
    // The opener's words go to the detail: the sentence names the file the person asked for.
    const std::string why =
        opened.error().detail().empty() ? opened.error().message() : opened.error().detail();
    return AppError::other(fmt::format("Aucune application n'a pu ouvrir « {} » : choisissez une "
                                       "application pour ce type de fichier dans les réglages "
                                       "du système, puis réessayez.",
                                       drive_file_name(path)))
        .with_detail(why);
  }
  // The answer is the local path that was opened, whether mirrored or cached.
  return Json(file->string());
}

Result<Json> download_file(app::AppState& state, const Json& args) {
  const auto path = args.at("path").get<std::string>();
  Result<webdav::WebDavClient> client = app::drive_client(state);
  if (!client) return client.error();
  const config::Settings settings = state.settings();
  fs::path folder;
  // With a sync root set, downloads go into the synced folder itself; otherwise they go into the
  // platform's download folder.
  if (settings.sync_root) {
    folder = *settings.sync_root;
  } else {
    Result<fs::path> downloads = platform::download_dir();
    if (!downloads) {
      return AppError::other(
          fmt::format("dossier de téléchargement introuvable : {}", downloads.error().message()));
    }
    folder = *std::move(downloads);
  }
  const std::string_view name = drive_file_name(path);
  OMBRIX_TRY(check_local_name(name, path));
  // Existing::Keep, unlike the cache fetch; the answer is the path fetch_into returns as written.
  Result<fs::path> written =
      fetch_into(*client, path, folder / fs::path(std::string(name)), Existing::Keep);
  if (!written) return written.error();
  return Json(written->string());
}

// The last component of a local path as a path library names it: trailing "/" and "." pieces
// do not count; none for "", "/", "." or a path ending in "..".
std::optional<std::string> local_file_name(std::string_view local_path) {
  // Trace: "a/b/./" loses its slash to become "a/b/.", whose last piece is "." after a slash. The
  // dot is dropped and the loop reruns on "a/b/", which becomes "a/b" and answers "b".
  while (true) {
    while (!local_path.empty() && local_path.back() == '/') local_path.remove_suffix(1);
    const std::size_t slash = local_path.rfind('/');
    const std::string_view last =
        slash == std::string_view::npos ? local_path : local_path.substr(slash + 1);
    // A lone "." with no slash is not trimmed here; it falls through to the refusal below.
    if (last == "." && slash != std::string_view::npos) {
      local_path.remove_suffix(1);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
  }
}

Result<Json> upload_file(app::AppState& state, const Json& args) {
  const auto folder = args.at("folder").get<std::string>();
  const auto local_path = args.at("localPath").get<std::string>();
  const std::optional<std::string> name = local_file_name(local_path);
  if (!name) return AppError::other(fmt::format("Chemin de fichier invalide : {}", local_path));
  // Trailing slashes are dropped so the join has exactly one: "/docs/" with "x.txt" gives
  // "/docs/x.txt", and "/" gives "/x.txt".
  std::string_view parent = folder;
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  // The local name passes through text::to_display before it becomes the drive name.
  const std::string drive_path = fmt::format("{}/{}", parent, text::to_display(*name));
  Result<webdav::WebDavClient> client = app::drive_client(state);
  if (!client) return client.error();
  // The upload reads the file at localPath as given; only its last component decides the drive
  // name.
  OMBRIX_TRY(client->put(drive_path, fs::path(local_path)));
  return Json(drive_path);
}

// Whether a drive path names a folder, asked with a depth-0 PROPFIND: a folder is moved and
// deleted under its collection URL (with the trailing "/"), which some servers require. A missing
// path fails here with NotFound, as the MOVE or DELETE itself would.
Result<bool> is_drive_folder(const webdav::WebDavClient& client, const std::string& path) {
  Result<std::optional<webdav::RemoteEntry>> entry = client.stat(path);
  if (!entry) return entry.error();
  // An entry the stat reports as absent counts as a file, so the plain move or remove is tried.
  return entry->has_value() && (*entry)->is_dir;
}

Result<Json> rename_entry(app::AppState& state, const Json& args) {
  Result<webdav::WebDavClient> client = app::drive_client(state);
  if (!client) return client.error();
  const auto from = args.at("from").get<std::string>();
  const auto to = args.at("to").get<std::string>();
  Result<bool> folder = is_drive_folder(*client, from);
  if (!folder) return folder.error();
  // The false third argument matches the registered summary, which says renaming does not
  // overwrite; folders go through move_folder so their collection URL is used.
  OMBRIX_TRY(*folder ? client->move_folder(from, to, false) : client->move_to(from, to, false));
  return Json(nullptr);
}

Result<Json> delete_entry(app::AppState& state, const Json& args) {
  Result<webdav::WebDavClient> client = app::drive_client(state);
  if (!client) return client.error();
  const auto path = args.at("path").get<std::string>();
  Result<bool> folder = is_drive_folder(*client, path);
  if (!folder) return folder.error();
  // The same choice as in rename_entry: folders are removed through remove_folder, files through
  // remove.
  OMBRIX_TRY(*folder ? client->remove_folder(path) : client->remove(path));
  return Json(nullptr);
}

Result<Json> create_folder(app::AppState& state, const Json& args) {
  Result<webdav::WebDavClient> client = app::drive_client(state);
  if (!client) return client.error();
  // The folder is created directly, with no stat first; any error from mkcol is returned as it is.
  OMBRIX_TRY(client->mkcol(args.at("path").get<std::string>()));
  return Json(nullptr);
}

}  // namespace

void register_file_commands(CommandTable& table) {
  // One argument list shared by the four commands that take a single drive path.
  const std::vector<ArgSpec> path_arg = {{"path", ArgType::Text}};
  // Registered with add, so page_may_call stays false and only the command line can call these
  // commands.
  table.add({"preview_file", RunsOn::Runtime, path_arg, preview_file,
             "aperçu d'un fichier du coffre : texte, image ou PDF (25 Mio au plus)"});
  table.add({"open_file", RunsOn::Runtime, path_arg, open_file,
             "ouvre un fichier du coffre avec son application (copie locale ou cache)"});
  table.add({"download_file", RunsOn::Runtime, path_arg, download_file,
             "télécharge un fichier dans le dossier synchronisé, sinon dans Téléchargements"});
  table.add({"upload_file",
             RunsOn::Runtime,
             {{"folder", ArgType::Text}, {"localPath", ArgType::Text}},
             upload_file,
             "envoie un fichier local dans un dossier du coffre"});
  table.add({"rename_entry",
             RunsOn::Runtime,
             {{"from", ArgType::Text}, {"to", ArgType::Text}},
             rename_entry,
             "renomme ou déplace une entrée du coffre (sans écraser)"});
  table.add({"delete_entry", RunsOn::Runtime, path_arg, delete_entry,
             "supprime un fichier ou un dossier du coffre"});
  table.add({"create_folder", RunsOn::Runtime, path_arg, create_folder,
             "crée un dossier dans le coffre"});
}

}  // namespace ombrix::commands
