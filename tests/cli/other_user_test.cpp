// Another local user against the control socket and the token files, with a real second user
// ("nobody", through setpriv): a runtime folder that user owns or that is open to all is refused
// and the socket goes to the configuration folder; a socket that user put in place of the
// instance's is never sent a byte; a token file left open is refused with how to fix it, and the
// temporary copy of a save cut short is removed at start.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/control_socket.hpp"
#include "support/file_modes.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::ombrix_executable;
using testing::run_process;

struct OtherUser {
  uid_t uid = 65534;
  gid_t gid = 65534;
};

OtherUser nobody() {
  OtherUser user;
  if (const passwd* entry = ::getpwnam("nobody")) {
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
  }
  return user;
}

// A folder of the other user's, which that user can reach (beside this run's root, on the same
// file system); removed at the end.
class OtherUsersFolder {
 public:
  OtherUsersFolder() {
    const fs::path beside = fs::path(std::getenv("OMBRIX_TEST_ROOT")).parent_path();
    std::string name = (beside / "ombrix-autre.XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
    const auto user = nobody();
    if (::chown(path_.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown");
  }
  ~OtherUsersFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path config_folder() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "com.ombrix.desktop"; }

TEST(OtherUser, ARuntimeFolderOfAnotherUserOrOpenToAllIsRefused) {
  const fs::path root = std::getenv("OMBRIX_TEST_ROOT");
  const auto user = nobody();
  struct Case {
    const char* name;
    std::string runtime;  // XDG_RUNTIME_DIR for the instance and its clients
    std::function<void(const fs::path&)> make;
    std::string said;  // the log's reason
  };
  const Case cases[] = {
      {"runtime folder of another user", (root / "run-autre").string(),
       [&](const fs::path& runtime) {
         fs::create_directory(runtime);
         fs::permissions(runtime, fs::perms(0700));
         ASSERT_EQ(::chown(runtime.c_str(), user.uid, user.gid), 0);
       },
       "appartient à un autre utilisateur (uid " + std::to_string(user.uid) + ")"},
      {"runtime folder open to all", (root / "run-ouvert").string(),
       [](const fs::path& runtime) {
         fs::create_directory(runtime);
         fs::permissions(runtime, fs::perms(0777));
       },
       "est modifiable par d'autres utilisateurs (mode 0777)"},
      {"our folder in it made by another user", (root / "run-squatte").string(),
       [&](const fs::path& runtime) {
         fs::create_directories(runtime / "com.ombrix.desktop");
         fs::permissions(runtime, fs::perms(0700));
         ASSERT_EQ(::chown((runtime / "com.ombrix.desktop").c_str(), user.uid, user.gid), 0);
       },
       "appartient à un autre utilisateur"},
      {"our folder in it is a link", (root / "run-lien").string(),
       [&](const fs::path& runtime) {
         fs::create_directories(runtime);
         fs::permissions(runtime, fs::perms(0700));
         fs::create_directory_symlink(root, runtime / "com.ombrix.desktop");
       },
       "est un lien symbolique"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(c.runtime);
    if (HasFatalFailure()) return;
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", c.runtime}};
    const std::string log = (root / ("instance-" + std::to_string(n++) + ".log")).string();
    testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, log, env);
    // The socket goes to the configuration folder instead, and the log says why and where.
    const fs::path fallback = cli::control_socket_path(config_folder(), config_folder());
    ASSERT_TRUE(testing::wait_for_path(fallback.string())) << testing::read_file(log);
    EXPECT_EQ(testing::mode_of(fallback) & 0777, 0600);
    const std::string text = testing::read_file(log);
    EXPECT_NE(text.find("dossier refusé pour le socket de contrôle : "), std::string::npos) << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_NE(text.find("socket de contrôle placé dans " + config_folder().string()),
              std::string::npos)
        << text;
    // Nothing of ours went into the refused folder.
    EXPECT_FALSE(fs::exists(testing::control_socket()));
    for (const auto& entry : fs::directory_iterator(c.runtime)) {
      EXPECT_EQ(entry.path().filename(), "com.ombrix.desktop");
      if (!fs::is_symlink(entry.path())) {
        EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path().string();
      }
    }
    // Its clients find it there.
    auto answered = run_process({ombrix_executable(), "call", "get_sync_status"}, env);
    EXPECT_EQ(answered.exit_code, 0) << answered.err;
    EXPECT_EQ(instance.terminate(), 0);
    EXPECT_FALSE(fs::exists(fallback));
  }
}

TEST(OtherUser, WithoutATrustedFolderTheInstanceRunsWithoutASocketAndSaysSo) {
  const fs::path root = std::getenv("OMBRIX_TEST_ROOT");
  const fs::path runtime = root / "run-ouvert-aussi";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms(0777));
  // The configuration folder is another user's too (this test's user, root, may still use it).
  fs::create_directories(config_folder());
  const auto user = nobody();
  ASSERT_EQ(::chown(config_folder().c_str(), user.uid, user.gid), 0);
  const std::string log = (root / "sans-socket.log").string();
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, log,
                                      {{"XDG_RUNTIME_DIR", runtime.string()}});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::read_file(log).find("aucun dossier sûr pour le socket de contrôle") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << testing::read_file(log);
  EXPECT_TRUE(instance.running());
  EXPECT_TRUE(fs::is_empty(runtime));
  EXPECT_EQ(instance.terminate(), 0);
  EXPECT_EQ(::chown(config_folder().c_str(), ::geteuid(), ::getegid()), 0);
}

TEST(OtherUser, ASocketOfAnotherUserInPlaceOfTheInstancesIsNeverSentTheToken) {
  // The other user's server records how many bytes each connection brought.
  OtherUsersFolder theirs;
  const fs::path their_socket = theirs.path() / "piege.sock";
  const fs::path record = theirs.path() / "recu.txt";
  const std::string server =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[1]); s.listen(8)\n"
      "while True:\n"
      "    c, _ = s.accept(); n = 0\n"
      "    while True:\n"
      "        b = c.recv(65536)\n"
      "        if not b: break\n"
      "        n += len(b)\n"
      "    c.close()\n"
      "    with open(sys.argv[2], 'a') as f: f.write('connexion %d octets\\n' % n)\n";
  const std::string listener_log =
      (fs::path(std::getenv("OMBRIX_TEST_ROOT")) / "piege.log").string();
  testing::BackgroundProcess listener(
      {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
       "/usr/bin/python3", "-c", server, their_socket.string(), record.string()},
      listener_log);
  ASSERT_TRUE(testing::wait_for_path(their_socket.string())) << testing::read_file(listener_log);
  struct stat info {};
  ASSERT_EQ(::lstat(their_socket.c_str(), &info), 0);
  ASSERT_EQ(info.st_uid, nobody().uid);
  // Swapped in where the instance's socket would be.
  const fs::path ours = testing::control_socket();
  fs::create_directories(ours.parent_path());
  fs::permissions(ours.parent_path(), fs::perms(0700));
  fs::rename(their_socket, ours);

  const std::string said = "le socket " + ours.string() +
                           " est tenu par un autre utilisateur (uid " +
                           std::to_string(nobody().uid) + ") : rien ne lui est envoyé";
  auto call =
      testing::run_process_with_input({ombrix_executable(), "call", "connect_with_token", "-"},
                                      R"({"username": "lea", "token": "jeton-secret-de-lea"})");
  EXPECT_EQ(call.exit_code, 1);
  EXPECT_NE(call.err.find("ombrix call : " + said), std::string::npos) << call.err;
  auto events = run_process({ombrix_executable(), "events"});
  EXPECT_EQ(events.exit_code, 1);
  EXPECT_NE(events.err.find("ombrix events : " + said), std::string::npos) << events.err;
  auto status = run_process({ombrix_executable(), "status"});
  EXPECT_NE(status.err.find("ombrix status : " + said), std::string::npos) << status.err;

  // Each client hung up before sending anything; nothing ran in the server's stead either.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto text = testing::read_file(record);
        return std::count(text.begin(), text.end(), '\n') >= 3;
      },
      std::chrono::seconds(20)))
      << testing::read_file(record);
  EXPECT_EQ(testing::read_file(record),
            "connexion 0 octets\nconnexion 0 octets\nconnexion 0 octets\n");
  EXPECT_FALSE(fs::exists(config_folder() / "settings.json"));
  listener.terminate();
  fs::remove(ours);
}

TEST(OtherUser, TokenFilesOthersMayReadAreRefusedAndCrashLeftoversRemovedAtStart) {
  const fs::path root = std::getenv("OMBRIX_TEST_ROOT");
  const fs::path tokens = config_folder() / "tokens";
  fs::create_directories(tokens);
  fs::permissions(tokens, fs::perms(0700));
  // A space whose token file was left readable by all, and the copy of a save cut short.
  testing::write_file(config_folder() / "settings.json",
                      R"({"webdavUrl": "http://127.0.0.1:9", "appUrl": "http://127.0.0.1:9",
                          "deviceName": "poste", "username": "lea",
                          "spaceId": "0123456789abcdef"})");
  fs::permissions(config_folder() / "settings.json", fs::perms(0600));
  testing::write_file(tokens / "0123456789abcdef.token", "jeton-de-lea");
  fs::permissions(tokens / "0123456789abcdef.token", fs::perms(0644));
  testing::write_file(tokens / ".0123456789abcdef.token.q1W2e3", "jeton-coup");
  const std::string log = (root / "jetons.log").string();
  ASSERT_FALSE(fs::exists(testing::control_socket()));
  testing::BackgroundProcess instance({ombrix_executable(), "--secret-store=file", "--headless"},
                                      log);
  ASSERT_TRUE(testing::wait_for_path(testing::control_socket())) << testing::read_file(log);
  // Removed before the instance answers.
  EXPECT_FALSE(fs::exists(tokens / ".0123456789abcdef.token.q1W2e3"));
  EXPECT_TRUE(fs::exists(tokens / "0123456789abcdef.token"));
  // Not used: the instance is not connected.
  auto session = run_process({ombrix_executable(), "call", "get_session"});
  ASSERT_EQ(session.exit_code, 0) << session.err;
  EXPECT_EQ(nlohmann::json::parse(session.out)["connected"], false);
  EXPECT_EQ(instance.terminate(), 0);
  // The log, complete once the instance has ended, says which file and how to fix it.
  const std::string text = testing::read_file(log);
  const std::string file = (tokens / "0123456789abcdef.token").string();
  EXPECT_NE(text.find(file +
                      " est accessible à d'autres utilisateurs (mode 0644) ; il n'est pas "
                      "utilisé. Corrigez avec : chmod 600 " +
                      file),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("copie temporaire de jeton laissée par un arrêt brutal supprimée : " +
                      (tokens / ".0123456789abcdef.token.q1W2e3").string()),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ombrix
