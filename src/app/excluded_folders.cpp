/*
 * Normalises user-given exclusion paths by splitting on "/", dropping empty components and
 * refusing dot components, then checks that the result lies strictly inside the zone.
 * excluded_in_zone runs every stored entry through the same check and drops the refused ones
 * without a word. It then sorts, removes duplicates and keeps only the outermost folders.
 */
#include "app/excluded_folders.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/utf8.hpp"

namespace ombrix::app {
namespace {

// True when `path` is `folder` or lies below it, component-wise.
bool at_or_below(std::string_view path, std::string_view folder) {
  // A zone of "/" holds every path; the general test needs a "/" right after the prefix, so it
  // would miss "/a".
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

AppError refused(std::string_view path, std::string_view reason) {
  return AppError::other(fmt::format("Dossier à exclure refusé : « {} » {}.", path, reason));
}

}  // namespace

Result<std::string> normal_excluded_folder(std::string_view zone, std::string_view path) {
  if (!text::is_valid_utf8(path) || path.find('\0') != std::string_view::npos)
    return refused(text::to_display(path), "n'est pas un chemin lisible");
  if (!path.starts_with('/')) return refused(path, "doit commencer par « / »");
  std::string normal;
  std::size_t at = 0;
  // Walks the components, so "//a///b/" gives "/a/b" because empty parts between slashes are
  // skipped.
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..")
      return refused(path, "contient « . » ou « .. » : donnez le chemin sans détour");
    normal += '/';
    normal += part;
  }
  // A path made only of slashes, such as "///", leaves nothing here and becomes "/".
  if (normal.empty()) normal = "/";
  // The zone loses its trailing slashes so that "/Z/" compares equal to "/Z"; a zone of "/" stays
  // as it is.
  std::string normal_zone = std::string(zone);
  while (normal_zone.size() > 1 && normal_zone.back() == '/') normal_zone.pop_back();
  if (normal == normal_zone)
    return refused(path, "est la zone synchronisée elle-même : choisissez un de ses dossiers");
  if (!at_or_below(normal, normal_zone))
    return refused(path, fmt::format("n'est pas dans la zone synchronisée « {} »", normal_zone));
  return normal;
}

std::vector<std::string> excluded_in_zone(const config::Settings& settings) {
  std::vector<std::string> folders;
  if (!settings.sync_zone) return folders;
  for (const std::string& stored : settings.excluded_folders) {
    Result<std::string> normal = normal_excluded_folder(*settings.sync_zone, stored);
    if (normal) folders.push_back(std::move(*normal));
  }
  // Sorting puts repeats side by side so that unique can drop them.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  // "/Z/a" sorts before "/Z/a/b" and "/Z/a b" between them; check against every kept one.
  std::vector<std::string> outermost;
  for (std::string& folder : folders) {
    const bool inside = std::any_of(outermost.begin(), outermost.end(),
                                    [&](const std::string& o) { return at_or_below(folder, o); });
    if (!inside) outermost.push_back(std::move(folder));
  }
  return outermost;
}

}  // namespace ombrix::app
