/*
 * Decodes the server's JSON answers into the record structs, writes those records as ordered JSON
 * for the page, and builds the request body of each action. Each decode specialisation runs
 * read_record, which wraps the answer in a Fields reader tied to one error string and calls a
 * reader that pulls every field in turn. Fields keeps only the first problem and returns defaults
 * after it, so a reader never branches on errors and read_record checks the string once. Arrays
 * give each element its own Fields on the same error string, located as "key[i]". to_json writes
 * keys in insertion order, and nullable turns an empty optional into null.
 */
#include "cloud/cloud_records.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace ombrix::cloud {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Reads the members of one JSON object, keeping the first problem met. Every read after a
// problem still returns a default value, so a decoder can read all its fields and check once.
class Fields {
 public:
  // A value that is not an object records its problem at once; every later read then gets null
  // from member and returns its default.
  Fields(const Json& object, std::string where, std::string* error)
      : object_(object), where_(std::move(where)), error_(error) {
    if (!object.is_object()) fail(fmt::format("objet JSON attendu{}", suffix()));
  }

  // Required: a missing key yields "" along with the recorded problem.
  std::string text(std::string_view key) { return optional_text(key, true).value_or(""); }
  // Null counts as absent; a value of another type is a problem even when the key is optional.
  std::optional<std::string> optional_text(std::string_view key, bool required = false) {
    const Json* value = member(key, required);
    if (value == nullptr) return std::nullopt;
    // The comma expression records the problem and then returns nullopt.
    if (!value->is_string()) return wrong_type(key, "texte attendu"), std::nullopt;
    return value->get<std::string>();
  }

  // Always required; false is the default after a problem.
  bool boolean(std::string_view key) {
    const Json* value = member(key, true);
    if (value == nullptr) return false;
    if (!value->is_boolean()) return wrong_type(key, "booléen attendu"), false;
    return value->get<bool>();
  }

  std::int64_t integer(std::string_view key) { return optional_integer(key, true).value_or(0); }
  // Non-negative integers are held as unsigned, so they are checked against the int64 maximum
  // first: 5 gives 5, while 9223372036854775808 is rejected. Floats such as 1.0 fail the integer
  // test.
  std::optional<std::int64_t> optional_integer(std::string_view key, bool required = false) {
    const Json* value = member(key, required);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return wrong_type(key, "entier signé sur 64 bits attendu"), std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    if (!value->is_number_integer()) return wrong_type(key, "entier attendu"), std::nullopt;
    return value->get<std::int64_t>();
  }

  std::uint64_t unsigned_integer(std::string_view key) {
    return optional_unsigned(key, true).value_or(0);
  }
  // Negative integers fail is_number_unsigned, so -1 is rejected; max narrows the range, e.g.
  // UINT32_MAX rejects 4294967296.
  std::optional<std::uint64_t> optional_unsigned(std::string_view key, bool required = false,
                                                 std::uint64_t max = UINT64_MAX) {
    const Json* value = member(key, required);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max)
      return wrong_type(key, "entier positif attendu"), std::nullopt;
    return value->get<std::uint64_t>();
  }

  // An unknown text records a problem and yields Internal, which read_record then discards.
  LinkScope scope(std::string_view key) {
    const std::string value = text(key);
    if (value == "internal") return LinkScope::Internal;
    if (value == "external") return LinkScope::External;
    unknown_value(key, value);
    return LinkScope::Internal;
  }

  LinkLevel level(std::string_view key) {
    const std::string value = text(key);
    if (value == "read") return LinkLevel::Read;
    if (value == "copy") return LinkLevel::Copy;
    if (value == "download") return LinkLevel::Download;
    unknown_value(key, value);
    return LinkLevel::Read;
  }

  // An array of records, each decoded by `item` with its position for messages.
  template <class T, class Item>
  std::vector<T> array(std::string_view key, Item item) {
    // Stops after the first element once the shared error string is non-empty, including a problem
    // from a field read before the array.
    std::vector<T> out;
    const Json* value = member(key, true);
    if (value == nullptr) return out;
    if (!value->is_array()) return wrong_type(key, "tableau attendu"), out;
    for (std::size_t i = 0; i < value->size(); ++i) {
      // The location, e.g. "links[2]", lets messages name the failing element; the error pointer
      // is shared, so the first problem anywhere wins.
      Fields element((*value)[i], fmt::format("{}[{}]", key, i), error_);
      out.push_back(item(element));
      if (!error_->empty()) break;
    }
    return out;
  }

 private:
  // With where_ "links[0]" this gives " (links[0])"; at top level it is empty.
  std::string suffix() const { return where_.empty() ? "" : fmt::format(" ({})", where_); }

  void fail(std::string problem) {
    // Later problems are dropped, so the message always describes the first one met.
    if (error_->empty()) *error_ = std::move(problem);
  }

  void wrong_type(std::string_view key, std::string_view expectation) {
    fail(fmt::format("champ « {} » : {}{}", key, expectation, suffix()));
  }

  void unknown_value(std::string_view key, const std::string& value) {
    if (!error_->empty()) return;  // the text itself was missing or of the wrong type
    fail(fmt::format("champ « {} » : valeur « {} » inattendue{}", key, value, suffix()));
  }

  // The member, or null when it is absent or null (a problem when it is required).
  const Json* member(std::string_view key, bool required) {
    // No new problem here: the constructor already recorded the non-object value.
    if (!object_.is_object()) return nullptr;
    const auto found = object_.find(key);
    if (found == object_.end()) {
      if (required) fail(fmt::format("champ « {} » manquant{}", key, suffix()));
      return nullptr;
    }
    // A present null is a problem only for a required key; for an optional one it reads as absent.
    if (found->is_null()) {
      if (required) wrong_type(key, "valeur non nulle attendue");
      return nullptr;
    }
    return &*found;
  }

  // A reference, so the decoded JSON must outlive this reader, as it does inside read_record and
  // array.
  const Json& object_;
  std::string where_;
  // Owned by read_record's local string and shared by every nested element reader.
  std::string* error_;
};

// The reader always runs to its end; its value is discarded when any problem was recorded.
template <class T, class Read>
tl::expected<T, std::string> read_record(const Json& json, Read read) {
  std::string error;
  Fields fields(json, "", &error);
  T value = read(fields);
  if (!error.empty()) return tl::unexpected(std::move(error));
  return value;
}

// Empty optionals become JSON null, so the page always sees every key.
Ordered nullable(const std::optional<std::string>& value) {
  return value ? Ordered(*value) : Ordered();
}
Ordered nullable(const std::optional<std::int64_t>& value) {
  return value ? Ordered(*value) : Ordered();
}
Ordered nullable(const std::optional<std::uint64_t>& value) {
  return value ? Ordered(*value) : Ordered();
}

// id, url, accessCount, scope, level, requireEmail and hasPassword are required; the three
// timestamps may be absent or null.
ShareLink read_link(Fields& f) {
  ShareLink link;
  link.id = f.text("id");
  link.url = f.text("url");
  link.created_at = f.optional_integer("createdAt");
  link.expires_at = f.optional_integer("expiresAt");
  link.last_access_at = f.optional_integer("lastAccessAt");
  link.access_count = f.integer("accessCount");
  link.scope = f.scope("scope");
  link.level = f.level("level");
  link.require_email = f.boolean("requireEmail");
  link.has_password = f.boolean("hasPassword");
  return link;
}

Device read_device(Fields& f) {
  Device device;
  device.id = f.text("id");
  device.label = f.optional_text("label");
  device.created_at = f.optional_integer("createdAt");
  device.last_used_at = f.optional_integer("lastUsedAt");
  device.revoked_at = f.optional_integer("revokedAt");
  device.current = f.boolean("current");
  return device;
}

Processing read_processing(Fields& f) {
  Processing item;
  item.id = f.text("id");
  item.name = f.text("name");
  item.bytes = f.unsigned_integer("bytes");
  item.stage = f.text("stage");
  item.since = f.optional_integer("since");
  return item;
}

GuideCard read_card(Fields& f) {
  GuideCard card;
  card.slug = f.text("slug");
  card.title = f.text("title");
  card.subtitle = f.optional_text("subtitle");
  card.category = f.optional_text("category");
  return card;
}

// Every request body starts from this object; action_label reads its "action" member back for
// logs.
Json action(std::string_view name) { return Json{{"action", std::string(name)}}; }

}  // namespace

std::string_view to_string(LinkScope scope) {
  switch (scope) {
    case LinkScope::Internal:
      return "internal";
    case LinkScope::External:
      return "external";
  }
  // Reached only by an enum value outside its listed cases.
  return "internal";
}

std::string_view to_string(LinkLevel level) {
  switch (level) {
    case LinkLevel::Read:
      return "read";
    case LinkLevel::Copy:
      return "copy";
    case LinkLevel::Download:
      return "download";
  }
  return "read";
}

// ---- Decoding ----------------------------------------------------------------------------------

template <>
tl::expected<Json, std::string> decode<Json>(const Json& json) {
  // Never fails: any JSON value is accepted as it is.
  return json;
}

template <>
tl::expected<SpaceInfo, std::string> decode<SpaceInfo>(const Json& json) {
  return read_record<SpaceInfo>(json, [](Fields& f) {
    SpaceInfo space;
    space.id = f.text("id");
    space.kind = f.text("kind");
    space.name = f.optional_text("name");
    return space;
  });
}

template <>
tl::expected<ShareLink, std::string> decode<ShareLink>(const Json& json) {
  return read_record<ShareLink>(json, read_link);
}

template <>
tl::expected<Links, std::string> decode<Links>(const Json& json) {
  return read_record<Links>(
      json, [](Fields& f) { return Links{f.array<ShareLink>("links", read_link)}; });
}

template <>
tl::expected<NewShare, std::string> decode<NewShare>(const Json& json) {
  return read_record<NewShare>(json, [](Fields& f) {
    NewShare share;
    share.url = f.text("url");
    share.filename = f.text("filename");
    return share;
  });
}

template <>
tl::expected<ShareOptions, std::string> decode<ShareOptions>(const Json& json) {
  return read_record<ShareOptions>(json, [](Fields& f) {
    ShareOptions options;
    options.scope = f.scope("scope");
    options.level = f.level("level");
    options.require_email = f.boolean("requireEmail");
    options.password = f.optional_text("password");
    // The UINT32_MAX limit keeps the cast to uint32 from losing digits; an absent or null key
    // leaves expiry_days empty.
    if (auto days = f.optional_unsigned("expiryDays", false, UINT32_MAX))
      options.expiry_days = static_cast<std::uint32_t>(*days);
    return options;
  });
}

template <>
tl::expected<Device, std::string> decode<Device>(const Json& json) {
  return read_record<Device>(json, read_device);
}

template <>
tl::expected<Devices, std::string> decode<Devices>(const Json& json) {
  return read_record<Devices>(
      json, [](Fields& f) { return Devices{f.array<Device>("devices", read_device)}; });
}

template <>
tl::expected<Storage, std::string> decode<Storage>(const Json& json) {
  return read_record<Storage>(json, [](Fields& f) {
    Storage storage;
    storage.used_bytes = f.unsigned_integer("usedBytes");
    storage.quota_bytes = f.optional_unsigned("quotaBytes");
    return storage;
  });
}

template <>
tl::expected<Processing, std::string> decode<Processing>(const Json& json) {
  return read_record<Processing>(json, read_processing);
}

template <>
tl::expected<ProcessingList, std::string> decode<ProcessingList>(const Json& json) {
  return read_record<ProcessingList>(json, [](Fields& f) {
    return ProcessingList{f.array<Processing>("processing", read_processing)};
  });
}

template <>
tl::expected<GuideCard, std::string> decode<GuideCard>(const Json& json) {
  return read_record<GuideCard>(json, read_card);
}

template <>
tl::expected<Guides, std::string> decode<Guides>(const Json& json) {
  return read_record<Guides>(
      json, [](Fields& f) { return Guides{f.array<GuideCard>("guides", read_card)}; });
}

template <>
tl::expected<Guide, std::string> decode<Guide>(const Json& json) {
  return read_record<Guide>(json, [](Fields& f) {
    Guide guide;
    guide.slug = f.text("slug");
    guide.title = f.text("title");
    guide.subtitle = f.optional_text("subtitle");
    guide.content = f.text("content");
    return guide;
  });
}

// ---- JSON for the page -------------------------------------------------------------------------

void to_json(Ordered& json, const SpaceInfo& value) {
  // Reset to an empty object so keys are inserted, and written, in field order.
  json = Ordered::object();
  json["id"] = value.id;
  json["kind"] = value.kind;
  json["name"] = nullable(value.name);
}

void to_json(Ordered& json, const ShareLink& value) {
  json = Ordered::object();
  json["id"] = value.id;
  json["url"] = value.url;
  json["createdAt"] = nullable(value.created_at);
  json["expiresAt"] = nullable(value.expires_at);
  json["lastAccessAt"] = nullable(value.last_access_at);
  json["accessCount"] = value.access_count;
  json["scope"] = to_string(value.scope);
  json["level"] = to_string(value.level);
  json["requireEmail"] = value.require_email;
  json["hasPassword"] = value.has_password;
}

void to_json(Ordered& json, const Links& value) {
  json = Ordered::object();
  // Each ShareLink in the vector is written through its own to_json.
  json["links"] = value.links;
}

void to_json(Ordered& json, const NewShare& value) {
  json = Ordered::object();
  json["url"] = value.url;
  json["filename"] = value.filename;
}

void to_json(Ordered& json, const Device& value) {
  json = Ordered::object();
  json["id"] = value.id;
  json["label"] = nullable(value.label);
  json["createdAt"] = nullable(value.created_at);
  json["lastUsedAt"] = nullable(value.last_used_at);
  json["revokedAt"] = nullable(value.revoked_at);
  json["current"] = value.current;
}

void to_json(Ordered& json, const Devices& value) {
  json = Ordered::object();
  json["devices"] = value.devices;
}

void to_json(Ordered& json, const Storage& value) {
  json = Ordered::object();
  json["usedBytes"] = value.used_bytes;
  // null when the server sent no quota.
  json["quotaBytes"] = nullable(value.quota_bytes);
}

void to_json(Ordered& json, const Processing& value) {
  json = Ordered::object();
  json["id"] = value.id;
  json["name"] = value.name;
  json["bytes"] = value.bytes;
  json["stage"] = value.stage;
  json["since"] = nullable(value.since);
}

void to_json(Ordered& json, const ProcessingList& value) {
  json = Ordered::object();
  json["processing"] = value.processing;
}

void to_json(Ordered& json, const GuideCard& value) {
  json = Ordered::object();
  json["slug"] = value.slug;
  json["title"] = value.title;
  json["subtitle"] = nullable(value.subtitle);
  json["category"] = nullable(value.category);
}

void to_json(Ordered& json, const Guides& value) {
  json = Ordered::object();
  json["guides"] = value.guides;
}

void to_json(Ordered& json, const Guide& value) {
  json = Ordered::object();
  json["slug"] = value.slug;
  json["title"] = value.title;
  json["subtitle"] = nullable(value.subtitle);
  json["content"] = value.content;
}

// ---- Request bodies ----------------------------------------------------------------------------

Json space_request() { return action("space"); }

Json links_request(std::string_view path) {
  Json body = action("links");
  body["path"] = std::string(path);
  return body;
}

Json share_request(std::string_view path, const ShareOptions& options) {
  Json body = action("share");
  body["path"] = std::string(path);
  body["scope"] = std::string(to_string(options.scope));
  body["level"] = std::string(to_string(options.level));
  // Both keys are always written, null when the option is empty; an empty password is still
  // written as "".
  body["expiryDays"] = options.expiry_days ? Json(*options.expiry_days) : Json();
  body["password"] = options.password ? Json(*options.password) : Json();
  body["requireEmail"] = options.require_email;
  return body;
}

Json revoke_link_request(std::string_view id) {
  Json body = action("revokeLink");
  body["id"] = std::string(id);
  return body;
}

Json devices_request() { return action("devices"); }

Json revoke_device_request(std::string_view id) {
  Json body = action("revokeDevice");
  body["id"] = std::string(id);
  return body;
}

Json storage_request() { return action("storage"); }
Json processing_request() { return action("processing"); }
Json guides_request() { return action("guides"); }

Json guide_request(std::string_view slug) {
  Json body = action("guide");
  body["slug"] = std::string(slug);
  return body;
}

}  // namespace ombrix::cloud
