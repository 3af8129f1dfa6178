#include "support/dav_servers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

const char* const kScript = OMBRIX_SOURCE_DIR "/dev/webdav-servers/dav-server";

// One lighttpd or nginx over the vault's drive tree: started in the constructor, stopped in the
// destructor (at the program's exit), and tied to this process with --owner-pid.
class RunningServer {
 public:
  explicit RunningServer(const std::string& name) { start(name); }
  ~RunningServer() { stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  const DavServer& server() const { return server_; }
  const std::string& failure() const { return failure_; }

 private:
  void start(const std::string& name) {
    server_.name = name;
    owner_ = ::getpid();
    const Vault& drive = vault();
    if (drive.dav_root.empty()) {
      failure_ = "the development vault did not start";
      return;
    }
    // Beside the vault's own folder, with the same search-only mode for the server's user.
    fs::path base = "/tmp";
    if (const char* root = std::getenv("OMBRIX_TEST_ROOT"); root != nullptr && *root != '\0') {
      base = root;
    }
    std::string pattern = (base / (name + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      failure_ = "mkdtemp " + pattern + " : " + std::strerror(errno);
      return;
    }
    workspace_ = pattern;
    ::chmod(workspace_.c_str(), 0711);
    dir_ = workspace_ / "s";
    const ProcessResult started = run_process(
        {"/bin/bash", kScript, "start", name, dir_.string(), "--root", drive.dav_root.string(),
         "--user", drive.username, "--owner-pid", std::to_string(owner_)});
    if (started.exit_code != 0) {
      failure_ = "dev/webdav-servers/dav-server start " + name + " failed (status " +
                 std::to_string(started.exit_code) + "):\n" + started.err;
      return;
    }
    std::map<std::string, std::string> settings = read_assignments(dir_ / "server.env");
    server_.webdav_url = settings["WEBDAV_URL"];
    server_.username = settings["DAV_USER"];
    server_.password = settings["DAV_PASSWORD"];
    if (server_.webdav_url.empty() || server_.password.empty()) {
      failure_ = "unreadable " + (dir_ / "server.env").string();
    }
  }

  void stop() {
    // A forked child (a death test) shares this object but does not own the server.
    if (workspace_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    if (!fs::exists(dir_, ec)) {
      fs::remove_all(workspace_, ec);
      return;
    }
    const ProcessResult stopped = run_process({"/bin/bash", kScript, "stop", dir_.string()});
    if (stopped.exit_code != 0) {
      std::fprintf(stderr, "dev/webdav-servers/dav-server stop failed:\n%s\n", stopped.err.c_str());
      return;  // keep the folder: it holds the logs and the pid files
    }
    fs::remove_all(workspace_, ec);
  }

  pid_t owner_ = 0;
  fs::path workspace_;
  fs::path dir_;
  DavServer server_;
  std::string failure_;
};

}  // namespace

std::vector<std::string> dav_server_names() { return {"apache", "lighttpd", "nginx"}; }

const DavServer& dav_server(const std::string& name) {
  if (name == "apache") {
    static const DavServer apache = [] {
      const Vault& drive = vault();
      return DavServer{"apache", drive.webdav_url, drive.username, drive.token};
    }();
    return apache;
  }
  // Started once each and destroyed at exit in reverse order of creation: the vault is made
  // first, so these servers stop before it removes the tree they serve.
  vault();
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<RunningServer>> servers;
  std::scoped_lock lock(mutex);
  std::unique_ptr<RunningServer>& running = servers[name];
  if (!running) running = std::make_unique<RunningServer>(name);
  if (!running->failure().empty()) {
    ADD_FAILURE() << name << " is not running: " << running->failure();
  }
  return running->server();
}

}  // namespace ombrix::testing
