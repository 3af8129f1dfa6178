/*
 * Keeps the devices of a vault account and the files the server checks tokens against. A device
 * stores the base64 SHA-1 of its token and a basic key, the hex SHA-1 of the Basic authorization
 * value for username and token. seed creates the account with sample devices, and load reads
 * devices.json back. persist_locked rewrites every file from devices_ and must run with mutex_
 * held. issue, authenticate, revoke and devices take that lock; issue and revoke undo their
 * in-memory change when saving fails.
 */
#include "credentials.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "encoding.hpp"
#include "files.hpp"

namespace ombrix::vault {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Seconds in a day, used to date the seeded devices in the past.
constexpr std::int64_t kDay = 86400;

ordered_json optional_json(const std::optional<std::int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A missing or non-integer field becomes nullopt instead of failing the load.
std::optional<std::int64_t> optional_time(const ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

std::string text_or_empty(const ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A colon would split the "username:token" pair of htpasswd and Basic credentials, so it is
// refused along with control characters. Names are limited to 1 to 200 bytes.
bool valid_username(const std::string& username) {
  if (username.empty() || username.size() > 200) return false;
  for (const char c : username) {
    if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// An empty result signals that the random generator failed; seed and issue check for it.
std::string new_token() { return random_hex(24); }

Credentials::Credentials(fs::path auth_dir, std::string username, std::vector<Device> devices)
    : auth_dir_(std::move(auth_dir)), username_(std::move(username)), devices_(std::move(devices)) {}

// Reads username_ but takes no lock. issue calls it under mutex_; seed calls it on a credentials
// object no other thread can see yet.
Device Credentials::make_device_locked(const std::string& label, const std::string& token,
                                       std::int64_t now) const {
  Device device;
  device.id = "dev-" + random_hex(4);
  device.label = label;
  device.created_at = now;
  device.token_sha1 = base64(sha1(token));
  // For user "ana" and token "t" this is hex(sha1("Basic " + base64("ana:t")))
  device.basic_key = hex(sha1("Basic " + base64(username_ + ":" + token)));
  return device;
}

// Only the first device's token is returned; the phone's token is discarded.
tl::expected<std::string, std::string> Credentials::seed(const fs::path& state_dir,
                                                         const std::string& username,
                                                         std::int64_t now) {
  if (!valid_username(username)) return failure("nom d'utilisateur invalide");
  const fs::path auth_dir = state_dir / "auth";
  std::error_code ec;
  // An account that already exists is never overwritten.
  if (fs::exists(auth_dir / "devices.json", ec)) {
    return failure("compte déjà créé dans " + auth_dir.string());
  }
  if (auto made = make_server_folder(auth_dir); !made) return failure(made.error());
  if (auto made = make_server_folder(auth_dir / "keys"); !made) return failure(made.error());

  const std::string token = new_token();
  const std::string phone_token = new_token();
  if (token.empty() || phone_token.empty()) return failure("générateur aléatoire indisponible");

  Credentials credentials(auth_dir, username, {});
  Device computer = credentials.make_device_locked("Poste de test", token, now - 30 * kDay);
  Device phone = credentials.make_device_locked("iPhone de Léa", phone_token, now - 200 * kDay);
  phone.last_used_at = now - 2 * kDay;
  // This device has no token_sha1, so persist_locked writes no key or htpasswd line for it and
  // authenticate skips it.
  Device laptop;
  laptop.id = "dev-" + random_hex(4);
  laptop.label = "Ancien portable";
  laptop.created_at = now - 400 * kDay;
  laptop.last_used_at = now - 120 * kDay;
  laptop.revoked_at = now - 100 * kDay;
  credentials.devices_ = {computer, phone, laptop};

  // The lock only meets persist_locked's precondition.
  std::scoped_lock lock(credentials.mutex_);
  if (auto saved = credentials.persist_locked(); !saved) return failure(saved.error());
  return token;
}

tl::expected<std::unique_ptr<Credentials>, std::string> Credentials::load(const fs::path& state_dir) {
  const fs::path auth_dir = state_dir / "auth";
  auto text = read_whole(auth_dir / "devices.json");
  if (!text) return failure(text.error());
  // Parsing without exceptions yields a discarded value on bad text, which the is_object check
  // then rejects.
  const ordered_json document = ordered_json::parse(*text, nullptr, false);
  if (!document.is_object() || !document.contains("username") || !document["username"].is_string() ||
      !document.contains("devices") || !document["devices"].is_array()) {
    return failure("devices.json illisible");
  }
  std::vector<Device> devices;
  for (const ordered_json& item : document["devices"]) {
    if (!item.is_object()) return failure("devices.json illisible");
    Device device;
    device.id = text_or_empty(item, "id");
    // A label that is missing or not a string stays an empty optional and is written back as null.
    if (item.contains("label") && item["label"].is_string()) device.label = item["label"].get<std::string>();
    device.created_at = optional_time(item, "createdAt");
    device.last_used_at = optional_time(item, "lastUsedAt");
    device.revoked_at = optional_time(item, "revokedAt");
    device.token_sha1 = text_or_empty(item, "tokenSha1");
    device.basic_key = text_or_empty(item, "basicKey");
    devices.push_back(std::move(device));
  }
  return std::unique_ptr<Credentials>(
      new Credentials(auth_dir, document["username"].get<std::string>(), std::move(devices)));
}

tl::expected<void, std::string> Credentials::persist_locked() const {
  ordered_json list = ordered_json::array();
  std::string htpasswd;
  // The set drops duplicate keys and is the list that later decides which key files are stale.
  std::set<std::string> keys;
  for (const Device& device : devices_) {
    list.push_back({{"id", device.id},
                    {"label", device.label ? ordered_json(*device.label) : ordered_json(nullptr)},
                    {"createdAt", optional_json(device.created_at)},
                    {"lastUsedAt", optional_json(device.last_used_at)},
                    {"revokedAt", optional_json(device.revoked_at)},
                    {"tokenSha1", device.token_sha1},
                    {"basicKey", device.basic_key}});
    // Revoked or tokenless devices stay in devices.json but lose their htpasswd line and key file.
    if (device.revoked_at || device.token_sha1.empty()) continue;
    htpasswd += username_ + ":{SHA}" + device.token_sha1 + "\n";
    keys.insert(device.basic_key);
  }
  const ordered_json document = {{"username", username_}, {"devices", list}};
  if (auto saved = write_atomically(auth_dir_ / "devices.json", document.dump(2) + "\n", Readers::Owner);
      !saved) {
    return saved;
  }
  // New keys first, then the htpasswd file, then the stale keys: a token being added works as
  // soon as its key exists, a token being revoked stops working when its key goes.
  const fs::path keys_dir = auth_dir_ / "keys";
  for (const std::string& key : keys) {
    std::error_code ec;
    // Key files that already exist are left untouched.
    if (fs::exists(keys_dir / key, ec)) continue;
    if (auto saved = write_atomically(keys_dir / key, "", Readers::Server); !saved) return saved;
  }
  if (auto saved = write_atomically(auth_dir_ / "htpasswd", htpasswd, Readers::Server); !saved) {
    return saved;
  }
  std::error_code ec;
  // An iteration error ends the loop and is reported after it; a failed removal returns at once.
  for (fs::directory_iterator it(keys_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (keys.count(name) == 0) {
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
      if (remove_ec) return failure("suppression de " + it->path().string() + " : " + remove_ec.message());
    }
  }
  if (ec) return failure("lecture de " + keys_dir.string() + " : " + ec.message());
  return {};
}

tl::expected<IssuedDevice, std::string> Credentials::issue(const std::string& label, std::int64_t now) {
  // The token is made before taking the lock, so a generator failure never touches devices_.
  const std::string token = new_token();
  if (token.empty()) return failure("générateur aléatoire indisponible");
  std::scoped_lock lock(mutex_);
  Device device = make_device_locked(label, token, now);
  const std::string id = device.id;
  devices_.push_back(std::move(device));
  if (auto saved = persist_locked(); !saved) {
    // The new device was pushed last, so pop_back removes exactly that device.
    devices_.pop_back();
    return failure(saved.error());
  }
  return IssuedDevice{id, token};
}

// A match updates last_used_at only in memory; nothing is persisted here.
std::optional<std::string> Credentials::authenticate(std::string_view token, std::int64_t now) {
  if (token.empty()) return std::nullopt;
  const std::string digest = base64(sha1(token));
  std::scoped_lock lock(mutex_);
  for (Device& device : devices_) {
    if (device.revoked_at || device.token_sha1.empty()) continue;
    if (same_secret(device.token_sha1, digest)) {
      device.last_used_at = now;
      return device.id;
    }
  }
  return std::nullopt;
}

// Answers false when no device has this id or that device is already revoked.
tl::expected<bool, std::string> Credentials::revoke(const std::string& id, std::int64_t now) {
  std::scoped_lock lock(mutex_);
  for (Device& device : devices_) {
    if (device.id != id || device.revoked_at) continue;
    device.revoked_at = now;
    if (auto saved = persist_locked(); !saved) {
      device.revoked_at.reset();
      return failure(saved.error());
    }
    return true;
  }
  return false;
}

// Returns a copy taken under the lock, so callers never share devices_.
std::vector<Device> Credentials::devices() const {
  std::scoped_lock lock(mutex_);
  return devices_;
}

}  // namespace ombrix::vault
