/*
 * Runs one development vault per test program and lets tests change its served tree and API hooks
 * straight on disk. A function-static RunningVault runs the vault script's start in a fresh
 * workspace, reads vault.env, and runs stop at program exit. vault() and vault_setting() trigger
 * the start and report its failure to the calling test. use_vault_options works only before the
 * first start, since options_mutex and vault_started turn later changes into failures. Other
 * helpers map drive paths to files under dav_root, make folders owned by the server's user and
 * write files through a rename.
 */
#include "support/vault.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

// The current environment, copied into the script's.
extern char** environ;

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

const char* const kScript = OMBRIX_SOURCE_DIR "/dev/vault/vault";
const char* const kApiServer = OMBRIX_BINARY_DIR "/dev/vault/ombrix-vault-api";

// The last 2000 bytes of a log, to keep failure messages short.
std::string tail_of(const fs::path& file) {
  const std::string text = read_file(file);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

// Runs the script with bash found through PATH; stdin reads /dev/null, and stdout and stderr are
// appended to log, created with mode 0600 when missing.
int run_vault_script(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> words = {"bash", kScript};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  // Drops any inherited OMBRIX_VAULT_API (17 is that prefix's length), so the entry added next
  // always names this build's API server.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "OMBRIX_VAULT_API=", 17) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(std::string("OMBRIX_VAULT_API=") + kApiServer);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in order, so fd 2 is duplicated from the log opened just before.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // An interrupted waitpid is retried; any other error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The user and group of Apache's children, when we are root (otherwise Apache runs as we do).
struct ServerUser {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Computed once, even if first called from several threads: change is true only when running as
// root and the user www-data exists.
const ServerUser& server_user() {
  static const ServerUser user = [] {
    ServerUser result;
    if (geteuid() != 0) return result;
    if (const passwd* entry = getpwnam("www-data")) {
      result = ServerUser{true, entry->pw_uid, entry->pw_gid};
    }
    return result;
  }();
  return user;
}

void give_to_server(const fs::path& path) {
  const ServerUser& user = server_user();
  // lchown changes a link itself, not its target.
  if (user.change && ::lchown(path.c_str(), user.uid, user.gid) != 0) {
    ADD_FAILURE() << "chown " << path << " : " << std::strerror(errno);
  }
}

std::mutex options_mutex;  // guards chosen_options and vault_started
VaultOptions chosen_options;
bool vault_started = false;

// One vault per test program: started on first use, stopped when the program exits (a static
// object's destructor). If the program dies without exiting, the vault's API server sees its
// owner end and stops everything itself.
class RunningVault {
 public:
  RunningVault() { start(); }
  ~RunningVault() { stop(); }
  RunningVault(const RunningVault&) = delete;
  RunningVault& operator=(const RunningVault&) = delete;

  const Vault& vault() const { return vault_; }
  const std::string& failure() const { return failure_; }
  const fs::path& workspace() const { return workspace_; }
  std::string setting(const std::string& key) const {
    const auto found = settings_.find(key);
    return found != settings_.end() ? found->second : std::string();
  }

 private:
  // owner_ is the process that starts the vault: the script gets it as --owner-pid and stop
  // compares against it.
  void start() {
    owner_ = ::getpid();
    // Apache's children run as www-data and must reach the served tree: the per-run test root
    // (mode 0700) gets the search bit for others, which lets them pass but not list it.
    fs::path base = "/tmp";
    if (const char* root = std::getenv("OMBRIX_TEST_ROOT"); root != nullptr && *root != '\0') {
      struct stat info {};
      if (::stat(root, &info) == 0 && S_ISDIR(info.st_mode)) {
        base = root;
        // Only root adds the search bit, keeping the other permission bits.
        if (geteuid() == 0 && (info.st_mode & S_IXOTH) == 0)
          ::chmod(root, (info.st_mode & 07777) | S_IXOTH);
      }
    }
    std::string pattern = (base / "vault.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      failure_ = "mkdtemp " + pattern + " : " + std::strerror(errno);
      return;
    }
    // Mode 0711 lets other users pass into the workspace without listing it.
    workspace_ = pattern;
    ::chmod(workspace_.c_str(), 0711);
    dir_ = workspace_ / "v";
    const fs::path log = workspace_ / "script.log";

    std::vector<std::string> args = {"start", dir_.string(), "--owner-pid", std::to_string(owner_)};
    {
      // vault_started is set under the lock before the options are read, so any later
      // use_vault_options is compared, not applied.
      std::scoped_lock lock(options_mutex);
      vault_started = true;
      if (chosen_options.depth_infinity) args.push_back("--depth-infinity");
      if (chosen_options.tls) args.push_back("--tls");
    }
    const int status = run_vault_script(args, log);
    if (status != 0) {
      failure_ =
          "dev/vault/vault start failed (status " + std::to_string(status) + "):\n" + tail_of(log);
      return;
    }
    // A key missing from vault.env reads as empty.
    settings_ = read_assignments(dir_ / "vault.env");
    vault_.webdav_url = setting("WEBDAV_URL");
    vault_.app_url = setting("APP_URL");
    vault_.username = setting("VAULT_USER");
    vault_.token = setting("VAULT_TOKEN");
    vault_.dav_root = setting("DAV_ROOT");
    vault_.writable_zone = setting("WRITABLE_ZONE");
    vault_.readonly_zone = setting("READONLY_ZONE");
    // The user name and the zones may be empty; an empty URL, token or root marks the start as
    // failed.
    if (vault_.webdav_url.empty() || vault_.app_url.empty() || vault_.token.empty() ||
        vault_.dav_root.empty()) {
      failure_ = "unreadable " + (dir_ / "vault.env").string();
    }
  }

  void stop() {
    // A forked child (a death test) shares this object but does not own the vault.
    if (workspace_.empty() || ::getpid() != owner_) return;
    const fs::path log = workspace_ / "script.log";
    if (run_vault_script({"stop", dir_.string()}, log) != 0) {
      std::fprintf(stderr, "dev/vault/vault stop failed:\n%s\n", tail_of(log).c_str());
      return;  // keep the folder: it holds the logs and the pid files
    }
    std::error_code ec;
    fs::remove_all(workspace_, ec);
  }

  pid_t owner_ = 0;
  fs::path workspace_;
  fs::path dir_;
  Vault vault_;
  std::map<std::string, std::string> settings_;
  std::string failure_;
};

const RunningVault& running_vault() {
  // Built on the first call and destroyed at normal exit, after main returns.
  static const RunningVault running;
  return running;
}

// The file of the served tree at a drive path; empty (and the test fails) for a path that is not
// absolute or that holds "." or "..".
fs::path served_path(const std::string& drive_path) {
  if (drive_path.empty() || drive_path.front() != '/') {
    ADD_FAILURE() << "not an absolute drive path: " << drive_path;
    return {};
  }
  fs::path result = vault().dav_root;
  // An empty dav_root means the vault did not start, which vault() has already reported.
  if (result.empty()) return {};
  std::istringstream pieces(drive_path.substr(1));
  for (std::string piece; std::getline(pieces, piece, '/');) {
    if (piece == "." || piece == "..") {
      ADD_FAILURE() << "drive path with . or ..: " << drive_path;
      return {};
    }
    if (!piece.empty()) result /= piece;
  }
  return result;
}

// Creates the folder and its missing parents, each owned by the server's user.
bool make_served_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (!make_served_folders(folder.parent_path())) return false;
  // create_directory returns false with no error when the folder already exists, which counts as
  // success.
  if (!fs::create_directory(folder, ec) && ec) {
    ADD_FAILURE() << "mkdir " << folder << " : " << ec.message();
    return false;
  }
  ::chmod(folder.c_str(), 0755);
  give_to_server(folder);
  return true;
}

// ASCII letters only, so an action name cannot add a slash or a dot to a hook file's path.
bool valid_action(const std::string& action) {
  if (action.empty()) return false;
  for (const char c : action) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Writes a file through a temporary name in the vault's workspace, so that a reader never sees
// it half written.
void write_whole(const fs::path& target, const std::string& bytes, bool for_server) {
  // The final rename replaces the target in one step: a reader sees the old bytes or the new ones.
  std::string temp = (running_vault().workspace() / "put.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; other errors leave done short, reported below.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  if (done != bytes.size()) {
    ADD_FAILURE() << "write " << temp << " : " << std::strerror(errno);
    ::unlink(temp.c_str());
    return;
  }
  // Ownership changes before the rename, so the file appears already owned by the server's user.
  if (for_server) give_to_server(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ADD_FAILURE() << "rename to " << target << " : " << std::strerror(errno);
    ::unlink(temp.c_str());
  }
}

}  // namespace

// Before the start it stores the options; afterwards equal options pass silently and different
// ones fail the test without changing the vault.
void use_vault_options(const VaultOptions& options) {
  std::scoped_lock lock(options_mutex);
  if (vault_started) {
    if (options != chosen_options)
      ADD_FAILURE() << "the vault of this program already runs with other options";
    return;
  }
  chosen_options = options;
}

std::vector<std::string> vault_access_log() {
  // Empty when the vault failed, which gives no lines.
  const std::string dir = vault_setting("VAULT_DIR");
  std::vector<std::string> lines;
  if (dir.empty()) return lines;
  std::istringstream text(read_file(fs::path(dir) / "logs" / "access.log"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Every call reports a failed start to the current test, so each test using a broken vault fails,
// and still returns the Vault with its empty fields.
const Vault& vault() {
  const RunningVault& running = running_vault();
  if (!running.failure().empty())
    ADD_FAILURE() << "the development vault is not running: " << running.failure();
  return running.vault();
}

std::string vault_setting(const std::string& key) {
  // Called for the start and the failure report.
  vault();
  return running_vault().setting(key);
}

void put_remote_file(const std::string& drive_path, const std::string& bytes) {
  const fs::path file = served_path(drive_path);
  if (file.empty() || !make_served_folders(file.parent_path())) return;
  write_whole(file, bytes, true);
}

void make_remote_folder(const std::string& drive_path) {
  const fs::path folder = served_path(drive_path);
  if (!folder.empty()) make_served_folders(folder);
}

void remove_remote(const std::string& drive_path) {
  const fs::path target = served_path(drive_path);
  if (target.empty()) return;
  // served_path gives dav_root for "/", which is refused here.
  if (target == fs::path(vault().dav_root)) {
    ADD_FAILURE() << "remove_remote refuses the drive's root";
    return;
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) ADD_FAILURE() << "remove " << target << " : " << ec.message();
}

bool remote_exists(const std::string& drive_path) {
  const fs::path target = served_path(drive_path);
  std::error_code ec;
  // symlink_status makes a dangling link count as existing.
  return !target.empty() && fs::exists(fs::symlink_status(target, ec));
}

std::string read_remote_file(const std::string& drive_path) {
  const fs::path file = served_path(drive_path);
  return file.empty() ? std::string() : read_file(file);
}

void set_remote_mtime(const std::string& drive_path, std::int64_t seconds) {
  const fs::path target = served_path(drive_path);
  if (target.empty()) return;
  // The first entry (access time) is left as it is by UTIME_OMIT; the second sets the modification
  // time in whole seconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  // AT_SYMLINK_NOFOLLOW changes a link itself.
  if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "utimensat " << target << " : " << std::strerror(errno);
  }
}

void set_api_answer(const std::string& action, int status, const std::string& body) {
  if (!valid_action(action)) {
    ADD_FAILURE() << "not an action name: " << action;
    return;
  }
  const std::string hooks = vault_setting("HOOKS_DIR");
  if (hooks.empty()) return;
  // Status on the first line, then the body: 500 and "{}" give "500\n{}". Not handed to the
  // server's user.
  write_whole(fs::path(hooks) / "answers" / action, std::to_string(status) + "\n" + body, false);
}

void clear_api_answers() {
  const std::string hooks = vault_setting("HOOKS_DIR");
  if (hooks.empty()) return;
  std::error_code ec;
  // A missing answers folder ends the loop at once; removal errors are ignored.
  for (fs::directory_iterator it(fs::path(hooks) / "answers", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

std::string last_api_request(const std::string& action) {
  if (!valid_action(action)) return {};
  const std::string hooks = vault_setting("HOOKS_DIR");
  if (hooks.empty()) return {};
  std::string text = read_file(fs::path(hooks) / "requests" / (action + ".json"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace ombrix::testing
