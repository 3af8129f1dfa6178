// The desktop web API of the vault: the one endpoint "/api/drive/desktop", whose JSON body
// names an action. Owned by the server's main; called from the HTTP server's worker threads.
// Thread-safe: the share links are guarded by one mutex, the devices by `Credentials`.
//
// Test hooks (files under STATE/hooks, see dev/vault/README.md):
//   answers/ACTION        when present, its first line is a status and the rest the body that
//                         the action answers instead of its own (after the Bearer check);
//   requests/ACTION.json  the last body received for the action (a share password masked).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "credentials.hpp"

namespace ombrix::vault {

struct ApiAnswer {
  int status = 200;
  std::string body;
  std::string action;  // the action label for the log, "?" when the body names none
};

// The space that the account's tokens belong to.
struct SpaceInfo {
  std::string id;
  std::string kind;
  std::string name;
};
SpaceInfo seeded_space();

class DesktopApi {
 public:
  // `app_url` is the server's own origin, used in share link addresses.
  DesktopApi(Credentials& credentials, std::filesystem::path state_dir, std::string app_url,
             std::int64_t now);

  // One call: `bearer` is the token of the Authorization header (nothing when the header is
  // missing or not Bearer); `malformed` asks for a broken JSON answer (header X-Vault-Malformed).
  ApiAnswer call(const std::optional<std::string>& bearer, const std::string& body, bool malformed);

 private:
  struct ShareLink {
    std::string id;
    std::string url;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> last_access_at;
    std::int64_t access_count = 0;
    std::string scope;
    std::string level;
    bool require_email = false;
    bool has_password = false;
  };

  std::optional<ApiAnswer> hooked_answer(const std::string& action) const;
  void record_request(const std::string& action, const std::string& body) const;
  // The file of the served tree at a drive path; nothing when the path is not a clean absolute path.
  std::optional<std::filesystem::path> served_file(const std::string& drive_path) const;
  std::string link_url() const;

  // Constant after construction.
  Credentials& credentials_;
  const std::filesystem::path state_dir_;
  const std::filesystem::path dav_root_;
  const std::string app_url_;
  const std::int64_t started_at_;
  // Guarded by links_mutex_: share links by drive path, in creation order.
  std::mutex links_mutex_;
  std::map<std::string, std::vector<ShareLink>> links_;
};

}  // namespace ombrix::vault
