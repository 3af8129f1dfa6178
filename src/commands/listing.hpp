// The listing commands: list_dir (one folder of the drive, ordered for display) and list_zones
// (the top-level folders, with whether this device may write into each). Both run on the worker
// pool; they copy the drive client and the settings and hold no lock across a request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::commands {

// Orders a folder's children for display and drops repeated paths: first a stable sort by path
// (bytes), entries with a date before those without and the most recent first; of each run of
// one path only the first stays; then folders before files, each group by the Unicode
// lower-case form of the name (bytes), equal names keeping the path order. Returns how many
// entries were dropped.
std::size_t order_listing(std::vector<webdav::RemoteEntry>& entries);

// One zone as list_zones answers it.
struct ZoneInfo {
  std::string path;
  std::string name;
  bool writable = true;         // what the device does: forced choices over the server's answer
  bool server_writable = true;  // the server's Allow answer lists PUT (or gave nothing usable)
  bool forced = false;          // listed in forcedWritable or forcedReadonly
  std::optional<std::string> allow;  // the raw Allow value; none when absent or unreadable

  bool operator==(const ZoneInfo&) const = default;
};

// {"path", "name", "writable", "serverWritable", "forced", "allow"} in that order.
void to_json(Json& json, const ZoneInfo& zone);

// The Allow value as list_zones keeps it: none when it holds a byte other than horizontal tab
// and visible ASCII (space included).
std::optional<std::string> readable_allow(std::optional<std::string> value);
// True when one comma-separated item, trimmed of white space, is "PUT" in any ASCII case.
bool allow_lists_put(std::string_view allow);

void register_listing_commands(CommandTable& table);

}  // namespace ombrix::commands
