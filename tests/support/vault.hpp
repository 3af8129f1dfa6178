// The development vault for integration tests: a real Apache httpd with mod_dav on loopback
// (Basic auth) plus the vault's own web API and device page server. One vault per test program,
// started on first use on free ports and stopped when the program exits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::testing {

struct Vault {
  std::string webdav_url;  // "http://127.0.0.1:PORT", no trailing "/" (drive paths are href paths)
  std::string app_url;     // "http://127.0.0.1:PORT" of the web API and device page server
  std::string username;    // the test account's user name
  std::string token;       // a device token of that account, accepted by WebDAV and the web API
  std::filesystem::path dav_root;  // the folder on disk that WebDAV serves at "/"
  std::string writable_zone;       // "/Famille"
  std::string readonly_zone;       // "/Archives"
};

// How the vault of this test program is started (dev/vault/vault start options).
struct VaultOptions {
  bool depth_infinity = false;  // --depth-infinity: PROPFIND "Depth: infinity" answers 207
  // --tls: the drive over HTTPS, HTTP/2 offered (its authority's file is vault_setting("CA_FILE")).
  bool tls = false;

  bool operator==(const VaultOptions&) const = default;
};

// Chooses the options before the vault starts (a program whose tests need another vault than the
// default calls it at the start of each test). Once the vault runs, a call with other options
// fails the calling test: one vault per program.
void use_vault_options(const VaultOptions& options);

// Starts the vault the first time it is called (skips the calling test with GTEST_SKIP-free
// failure if it cannot start: the test fails with the reason).
const Vault& vault();

// The lines of the drive's access log written so far, in order: "HOST USER [TIME] \"METHOD
// TARGET HTTP/1.1\" STATUS BYTES \"DEPTH\"" (DEPTH is "-" without a Depth header). Apache
// writes a request's line once it has answered it.
std::vector<std::string> vault_access_log();

// Puts a file straight into the served tree (bypassing HTTP), owned by the server's user.
void put_remote_file(const std::string& drive_path, const std::string& bytes);
// Creates a folder (and its parents) straight in the served tree.
void make_remote_folder(const std::string& drive_path);
// Removes everything below a drive path straight in the served tree (the path itself too).
void remove_remote(const std::string& drive_path);
// True when the path exists in the served tree.
bool remote_exists(const std::string& drive_path);
// The bytes of a file in the served tree.
std::string read_remote_file(const std::string& drive_path);
// Sets the modification time (seconds since the epoch) of a path in the served tree.
void set_remote_mtime(const std::string& drive_path, std::int64_t seconds);

// Test hooks of the vault (dev/vault/README.md).
// A file whose name starts with this prefix answers 423 Locked to every method but PROPFIND and
// OPTIONS (it is still listed).
inline constexpr const char* kLockedPrefix = "verrou-";
// A file whose name starts with this prefix cannot be stored: its PUT answers 413, as on a drive
// with a size limit.
inline constexpr const char* kTooLargePrefix = "trop-gros-";
// A folder whose PROPFIND answer names the same file three times (sizes 1000, 2000 and 3000; the
// 2000-byte copy has the latest date, the 3000-byte one none), beside notes.txt and Photos/.
inline constexpr const char* kDuplicateListing = "/Doublons";
// A folder (create it first) whose listing names each of its files twice, the second time with
// a doubled slash ("/Barres//a.txt"); every other request there is Apache's own.
inline constexpr const char* kDoubledSlashListing = "/Barres";
// Any value of the vault's vault.env (VAULT_ORG, VAULT_SPACE_ID, VAULT_DIR, HOOKS_DIR, ...);
// empty when absent.
std::string vault_setting(const std::string& key);
// Makes the web API answer `action` with this status and raw body (JSON or not) after its
// Bearer check, until clear_api_answers().
void set_api_answer(const std::string& action, int status, const std::string& body);
void clear_api_answers();
// The last JSON body the web API received for the action, as compact JSON text (a non-empty
// share password is replaced by "<masqué>"); empty when it received none.
std::string last_api_request(const std::string& action);

// Runs "dev/vault/vault ARGS..." (with this build's API server) and appends its output to `log`;
// answers its exit status, or -1 when it could not be run. For the vault's own tests.
int run_vault_script(const std::vector<std::string>& args, const std::filesystem::path& log);

}  // namespace ombrix::testing
