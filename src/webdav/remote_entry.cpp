#include "webdav/remote_entry.hpp"

namespace ombrix::webdav {

void to_json(nlohmann::ordered_json& json, const RemoteEntry& entry) {
  json = nlohmann::ordered_json::object();
  json["path"] = entry.path;
  json["name"] = entry.name;
  json["isDir"] = entry.is_dir;
  json["size"] = entry.size ? nlohmann::ordered_json(*entry.size) : nlohmann::ordered_json();
  json["lastModified"] =
      entry.last_modified ? nlohmann::ordered_json(*entry.last_modified) : nlohmann::ordered_json();
}

}  // namespace ombrix::webdav
