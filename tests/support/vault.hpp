// The development vault for integration tests: a real Apache httpd with mod_dav on loopback
// (Basic auth) plus the vault's own web API and device page server. One vault per test program,
// started on first use on free ports and stopped when the program exits.
#pragma once

#include <filesystem>
#include <string>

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

// Starts the vault the first time it is called (skips the calling test with GTEST_SKIP-free
// failure if it cannot start: the test fails with the reason).
const Vault& vault();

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

}  // namespace ombrix::testing
