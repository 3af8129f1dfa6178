// RemoteEntry: one resource of the drive as a PROPFIND reports it. A plain value, owned by whoever
// holds it; copy it freely between threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ombrix::webdav {

struct RemoteEntry {
  std::string path;  // drive path, percent-decoded, no trailing "/" ("/" for the root)
  std::string name;  // the server's displayname, or the last piece of the path
  bool is_dir = false;
  std::optional<std::uint64_t> size;          // never set for a folder
  std::optional<std::int64_t> last_modified;  // seconds since the Unix epoch

  bool operator==(const RemoteEntry&) const = default;
};

// {"path", "name", "isDir", "size", "lastModified"} in that order, an absent value as null.
void to_json(nlohmann::ordered_json& json, const RemoteEntry& entry);

}  // namespace ombrix::webdav
