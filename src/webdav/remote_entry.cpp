/*
 * Compares RemoteEntry values and entity tags, and writes an entry as ordered JSON; same_etag
 * drops a weak "W/" prefix before comparing, so a weak tag and a strong one match.
 */
#include "webdav/remote_entry.hpp"

namespace ombrix::webdav {
namespace {

std::string_view opaque_tag(std::string_view etag) {
  // Only the two prefix characters go: "W/\"a\"" and "\"a\"" both give "\"a\"".
  if (is_weak_etag(etag)) etag.remove_prefix(2);
  return etag;
}

}  // namespace

bool RemoteEntry::operator==(const RemoteEntry& other) const {
  return path == other.path && name == other.name && is_dir == other.is_dir && size == other.size &&
         last_modified == other.last_modified && etag == other.etag;
}

bool is_weak_etag(std::string_view etag) { return etag.starts_with("W/"); }

bool same_etag(std::string_view a, std::string_view b) { return opaque_tag(a) == opaque_tag(b); }

void to_json(nlohmann::ordered_json& json, const RemoteEntry& entry) {
  json = nlohmann::ordered_json::object();
  json["path"] = entry.path;
  json["name"] = entry.name;
  json["isDir"] = entry.is_dir;
  // An absent value becomes null instead of a missing key, so every object carries all five keys.
  json["size"] = entry.size ? nlohmann::ordered_json(*entry.size) : nlohmann::ordered_json();
  json["lastModified"] =
      entry.last_modified ? nlohmann::ordered_json(*entry.last_modified) : nlohmann::ordered_json();
}

}  // namespace ombrix::webdav
