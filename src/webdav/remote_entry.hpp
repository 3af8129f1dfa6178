// RemoteEntry: one resource of the drive as a PROPFIND reports it. A plain value, owned by whoever
// holds it; copy it freely between threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::webdav {

struct RemoteEntry {
  std::string path;  // drive path, percent-decoded, no trailing "/" ("/" for the root)
  std::string name;  // the server's displayname, or the last piece of the path
  bool is_dir = false;
  std::optional<std::uint64_t> size;          // never set for a folder
  std::optional<std::int64_t> last_modified;  // seconds since the Unix epoch
  // The getetag value as the server wrote it ("\"2f-5e1\"", or weak: "W/\"2f-5e1\""). Not part
  // of the JSON form.
  std::optional<std::string> etag;
  // The time of the answer that reported the entry (its Date header; the local clock when it
  // has none), in seconds since the Unix epoch. It says when the entry was seen, not what the
  // item is: operator== leaves it out. Not part of the JSON form.
  std::optional<std::int64_t> listed_at = {};

  // Equal when they describe the same item in the same version (listed_at aside).
  bool operator==(const RemoteEntry& other) const;
};

// True when the entity tag is weak ("W/" before the quoted part).
bool is_weak_etag(std::string_view etag);

// The weak comparison of two entity tags: their quoted parts are equal, whatever their "W/".
// Apache marks a file's tag weak during the second of its last change and strong afterwards,
// with the same quoted part: both name one version.
bool same_etag(std::string_view a, std::string_view b);

// {"path", "name", "isDir", "size", "lastModified"} in that order, an absent value as null.
void to_json(nlohmann::ordered_json& json, const RemoteEntry& entry);

}  // namespace ombrix::webdav
