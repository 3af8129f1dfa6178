// The records of the web API (space, share links, devices, storage, processing, guides): strict
// decoding from the server's JSON, and the JSON form passed on to the page (keys in a fixed order,
// absent optional values written as null). Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace ombrix::cloud {

enum class LinkScope { Internal, External };
enum class LinkLevel { Read, Copy, Download };

std::string_view to_string(LinkScope scope);  // "internal", "external"
std::string_view to_string(LinkLevel level);  // "read", "copy", "download"

struct SpaceInfo {
  std::string id;
  std::string kind;  // "family" or "business" as far as the program knows; passed on as sent
  std::optional<std::string> name;
  bool operator==(const SpaceInfo&) const = default;
};

struct ShareLink {
  std::string id;
  std::string url;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_access_at;
  std::int64_t access_count = 0;
  LinkScope scope = LinkScope::Internal;
  LinkLevel level = LinkLevel::Read;
  bool require_email = false;
  bool has_password = false;
  bool operator==(const ShareLink&) const = default;
};

struct Links {
  std::vector<ShareLink> links;
  bool operator==(const Links&) const = default;
};

struct NewShare {
  std::string url;
  std::string filename;
  bool operator==(const NewShare&) const = default;
};

// What the page asks for when it creates a link.
struct ShareOptions {
  LinkScope scope = LinkScope::Internal;
  LinkLevel level = LinkLevel::Read;
  bool require_email = false;
  std::optional<std::string> password;  // an empty password is sent as "", not null
  std::optional<std::uint32_t> expiry_days;
  bool operator==(const ShareOptions&) const = default;
};

struct Device {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> revoked_at;
  bool current = false;
  bool operator==(const Device&) const = default;
};

struct Devices {
  std::vector<Device> devices;
  bool operator==(const Devices&) const = default;
};

struct Storage {
  std::uint64_t used_bytes = 0;
  std::optional<std::uint64_t> quota_bytes;
  bool operator==(const Storage&) const = default;
};

struct Processing {
  std::string id;
  std::string name;
  std::uint64_t bytes = 0;
  std::string stage;
  std::optional<std::int64_t> since;
  bool operator==(const Processing&) const = default;
};

struct ProcessingList {
  std::vector<Processing> processing;
  bool operator==(const ProcessingList&) const = default;
};

struct GuideCard {
  std::string slug;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> category;
  bool operator==(const GuideCard&) const = default;
};

struct Guides {
  std::vector<GuideCard> guides;
  bool operator==(const Guides&) const = default;
};

struct Guide {
  std::string slug;
  std::string title;
  std::optional<std::string> subtitle;
  std::string content;
  bool operator==(const Guide&) const = default;
};

// Strict decoding: every required key present and of its type (integers must be integers of the
// right sign and range; null counts as absent only for optional keys), scope and level within
// their lists; keys not listed are ignored. On failure, a French description of the first problem
// and where it is ("champ « accessCount » manquant (links[0])").
// Specialised for every record above, ShareOptions included (the page's arguments), and for
// nlohmann::json itself (any value: the answers of "revokeLink" and "revokeDevice").
template <class T>
tl::expected<T, std::string> decode(const nlohmann::json& json);

// The JSON forms passed on to the page: the keys in the order of the fields above, camelCase,
// absent optional values as null.
void to_json(nlohmann::ordered_json& json, const SpaceInfo& value);
void to_json(nlohmann::ordered_json& json, const ShareLink& value);
void to_json(nlohmann::ordered_json& json, const Links& value);
void to_json(nlohmann::ordered_json& json, const NewShare& value);
void to_json(nlohmann::ordered_json& json, const Device& value);
void to_json(nlohmann::ordered_json& json, const Devices& value);
void to_json(nlohmann::ordered_json& json, const Storage& value);
void to_json(nlohmann::ordered_json& json, const Processing& value);
void to_json(nlohmann::ordered_json& json, const ProcessingList& value);
void to_json(nlohmann::ordered_json& json, const GuideCard& value);
void to_json(nlohmann::ordered_json& json, const Guides& value);
void to_json(nlohmann::ordered_json& json, const Guide& value);

// Request bodies, one per action. In the "share" body every key is present: expiryDays and
// password are null when the page gave none.
nlohmann::json space_request();
nlohmann::json links_request(std::string_view path);
nlohmann::json share_request(std::string_view path, const ShareOptions& options);
nlohmann::json revoke_link_request(std::string_view id);
nlohmann::json devices_request();
nlohmann::json revoke_device_request(std::string_view id);
nlohmann::json storage_request();
nlohmann::json processing_request();
nlohmann::json guides_request();
nlohmann::json guide_request(std::string_view slug);

}  // namespace ombrix::cloud
