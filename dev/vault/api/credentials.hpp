// The vault account's devices and their tokens. Owned by the server's main; shared by the web
// API and the device page. Thread-safe: one mutex guards the device list and the files derived
// from it (every change rewrites them before the call returns).
//
// Files under STATE/auth:
//   devices.json  the device list (token digests only, never a token), mode 0600;
//   htpasswd      one "{SHA}" line (as `htpasswd -s` writes it) per live device token;
//   keys/NAME     one empty file per live device token, NAME being the hexadecimal SHA-1 of the
//                 whole Authorization value "Basic base64(user:token)".
// Apache's file provider checks only the first htpasswd line of a user, so a user with several
// devices cannot be served from htpasswd alone: the Apache configuration grants a request whose
// key file exists (`Require expr -f ...`) and falls back to htpasswd, which answers the 401
// challenge. Revoking a device removes both its line and its key file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ombrix::vault {

struct Device {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> revoked_at;
  std::string token_sha1;  // Base64 SHA-1 of the token ("{SHA}" value); empty when none
  std::string basic_key;   // key file name for WebDAV; empty when none
};

struct IssuedDevice {
  std::string id;
  std::string token;
};

class Credentials {
 public:
  // Creates the account's files under STATE/auth with three devices (the test computer, a phone,
  // a revoked laptop) and returns the token of the test computer. Fails when the files exist.
  static tl::expected<std::string, std::string> seed(const std::filesystem::path& state_dir,
                                                     const std::string& username, std::int64_t now);
  static tl::expected<std::unique_ptr<Credentials>, std::string> load(
      const std::filesystem::path& state_dir);

  const std::string& username() const { return username_; }

  // A new device with a fresh token, accepted at once by WebDAV and the web API.
  tl::expected<IssuedDevice, std::string> issue(const std::string& label, std::int64_t now);
  // The id of the live device holding this token (and records its use), or nothing.
  std::optional<std::string> authenticate(std::string_view token, std::int64_t now);
  // Revokes a device: its token stops working. False when there is no such live device.
  tl::expected<bool, std::string> revoke(const std::string& id, std::int64_t now);
  std::vector<Device> devices() const;

 private:
  Credentials(std::filesystem::path auth_dir, std::string username, std::vector<Device> devices);
  tl::expected<void, std::string> persist_locked() const;
  Device make_device_locked(const std::string& label, const std::string& token, std::int64_t now) const;

  // Constant after construction.
  const std::filesystem::path auth_dir_;
  const std::string username_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<Device> devices_;
};

// A device token: 24 random bytes in hexadecimal; empty when the generator fails.
std::string new_token();

}  // namespace ombrix::vault
