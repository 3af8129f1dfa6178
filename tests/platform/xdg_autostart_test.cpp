// The session's autostart entry as the program's Autostart, on real files: the user's entry
// written, read and removed, the system's entry (as the package installs it) overridden both
// ways, the environment's folders, and the Exec line, which GLib's own desktop-entry launcher
// must start as the very program named, whatever characters its path holds.
#include "platform/linux/xdg_autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using platform::linux_impl::autostart_entry;
using platform::linux_impl::AutostartFolders;
using platform::linux_impl::kAutostartEntryName;
using platform::linux_impl::make_xdg_autostart;

constexpr const char* kSystemEntry =
    "[Desktop Entry]\nType=Application\nName=Ombrix\nExec=/usr/bin/ombrix\n"
    "X-GNOME-Autostart-enabled=true\n";

struct Places {
  testing::TempDir dir;
  AutostartFolders folders{dir / "config/autostart",
                           {dir / "xdg-a/autostart", dir / "xdg-b/autostart"}};
  fs::path user_entry() const { return folders.user / kAutostartEntryName; }
  fs::path system_entry(std::size_t i) const { return folders.system[i] / kAutostartEntryName; }
};

bool enabled(const platform::Autostart& autostart) {
  const Result<bool> on = autostart.enabled();
  EXPECT_TRUE(on) << on.error().message();
  return on && *on;
}

TEST(XdgAutostart, WritesAndRemovesTheUsersEntry) {
  Places places;
  const fs::path program = "/opt/ombrix/bin/ombrix";
  auto autostart = make_xdg_autostart(places.folders, program);
  EXPECT_FALSE(enabled(*autostart));
  EXPECT_FALSE(fs::exists(places.folders.user));

  // On: the folder is made and the entry written whole, nothing left beside it.
  ASSERT_TRUE(autostart->set_enabled(true));
  EXPECT_TRUE(enabled(*autostart));
  const std::string entry = testing::read_file(places.user_entry());
  EXPECT_EQ(entry, autostart_entry(program));
  EXPECT_NE(entry.find("\nExec=\"/opt/ombrix/bin/ombrix\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(places.folders.user)) ++files;
  EXPECT_EQ(files, 1u);
  struct stat info {};
  ASSERT_EQ(::stat(places.user_entry().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // On again rewrites it (a program moved since is followed); off removes it; off again is fine.
  testing::write_file(places.user_entry(), "[Desktop Entry]\nExec=/old/ombrix\n");
  ASSERT_TRUE(autostart->set_enabled(true));
  EXPECT_EQ(testing::read_file(places.user_entry()), autostart_entry(program));
  ASSERT_TRUE(autostart->set_enabled(false));
  EXPECT_FALSE(fs::exists(places.user_entry()));
  EXPECT_FALSE(enabled(*autostart));
  ASSERT_TRUE(autostart->set_enabled(false));
  EXPECT_FALSE(enabled(*autostart));
}

// What the session does with the entries it finds, and what turning the switch does to them.
TEST(XdgAutostart, ReadsTheEntriesAsTheSessionDoes) {
  struct Case {
    const char* name;
    const char* user;      // the user's entry (nullptr: none)
    const char* system_a;  // the first system folder's entry
    const char* system_b;  // the second's
    bool on;
  };
  const Case cases[] = {
      {"none", nullptr, nullptr, nullptr, false},
      {"the user's", "[Desktop Entry]\nExec=x\n", nullptr, nullptr, true},
      {"the user's, turned off by the desktop's settings",
       "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", nullptr, nullptr, false},
      {"the user's, hidden", "[Desktop Entry]\nExec=x\nHidden = true\n", kSystemEntry, nullptr,
       false},
      {"a key of another group does not count",
       "[Desktop Entry]\nExec=x\n[Desktop Action y]\nHidden=true\n", nullptr, nullptr, true},
      {"the system's", nullptr, kSystemEntry, nullptr, true},
      {"the system's, in the second folder", nullptr, nullptr, kSystemEntry, true},
      {"the first system folder wins", nullptr, "[Desktop Entry]\nHidden=true\n", kSystemEntry,
       false},
      {"the user's wins over the system's", "[Desktop Entry]\nExec=x\n",
       "[Desktop Entry]\nHidden=true\n", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places places;
    if (c.user) testing::write_file(places.user_entry(), c.user);
    if (c.system_a) testing::write_file(places.system_entry(0), c.system_a);
    if (c.system_b) testing::write_file(places.system_entry(1), c.system_b);
    auto autostart = make_xdg_autostart(places.folders, "/usr/bin/ombrix");
    EXPECT_EQ(enabled(*autostart), c.on);
  }
}

TEST(XdgAutostart, OverridesTheSystemsEntryBothWays) {
  Places places;
  testing::write_file(places.system_entry(1), kSystemEntry);
  auto autostart = make_xdg_autostart(places.folders, "/usr/bin/ombrix");
  EXPECT_TRUE(enabled(*autostart));
  // Off: removing nothing would leave the system's entry starting it; a hidden entry stops it.
  ASSERT_TRUE(autostart->set_enabled(false));
  EXPECT_FALSE(enabled(*autostart));
  const std::string hidden = testing::read_file(places.user_entry());
  EXPECT_NE(hidden.find("\nHidden=true\n"), std::string::npos) << hidden;
  EXPECT_EQ(testing::read_file(places.system_entry(1)), kSystemEntry);
  // On: the user's entry replaces the hidden one (one entry, so the session starts it once).
  ASSERT_TRUE(autostart->set_enabled(true));
  EXPECT_TRUE(enabled(*autostart));
  EXPECT_EQ(testing::read_file(places.user_entry()), autostart_entry("/usr/bin/ombrix"));
}

TEST(XdgAutostart, FailuresLeaveThingsAsTheyWere) {
  Places places;
  // The user's folder cannot be made: a file stands in its place.
  testing::write_file(places.folders.user, "pas un dossier");
  auto autostart = make_xdg_autostart(places.folders, "/usr/bin/ombrix");
  const Status refused = autostart->set_enabled(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().local_path(), places.folders.user.string())
      << refused.error().message();
  EXPECT_EQ(testing::read_file(places.folders.user), "pas un dossier");

  // A program whose path is not known or not absolute is never written into an entry.
  Places other;
  for (const fs::path& program : {fs::path(), fs::path("bin/ombrix")}) {
    SCOPED_TRACE(program.string());
    auto without = make_xdg_autostart(other.folders, program);
    const Status failed = without->set_enabled(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("Le chemin de ce programme est introuvable", 0), 0u)
        << failed.error().message();
    EXPECT_FALSE(fs::exists(other.user_entry()));
  }
}

TEST(XdgAutostart, TheFoldersComeFromTheEnvironment) {
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  struct Case {
    const char* name;
    const char* dirs;  // XDG_CONFIG_DIRS (nullptr: unset)
    std::vector<fs::path> system;
  };
  const Case cases[] = {
      {"unset", nullptr, {"/etc/xdg/autostart"}},
      {"empty", "", {"/etc/xdg/autostart"}},
      {"a list, relative ones left out", "/a:relative:/b/c", {"/a/autostart", "/b/c/autostart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dirs)
      ::setenv("XDG_CONFIG_DIRS", c.dirs, 1);
    else
      ::unsetenv("XDG_CONFIG_DIRS");
    const AutostartFolders folders = platform::linux_impl::autostart_folders_from_environment();
    EXPECT_EQ(folders.user, fs::path(config) / "autostart");
    EXPECT_EQ(folders.system, c.system);
  }
  ::unsetenv("XDG_CONFIG_DIRS");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::linux_impl::autostart_folders_from_environment().user,
            fs::path(std::getenv("HOME")) / ".config/autostart");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

TEST(XdgAutostart, QuotesTheProgramAsDesktopEntriesWant) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/ombrix", R"("/usr/bin/ombrix")"},
      {"/opt/mon programme/ombrix", R"("/opt/mon programme/ombrix")"},
      // Quoting escapes '"', '`', '$' and '\' with a backslash; the value's own escape then
      // doubles every backslash.
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b$c", R"("/a\\`b\\$c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      // A literal percent sign is doubled, so that no launcher reads a field code.
      {"/100%/ombrix", R"("/100%%/ombrix")"},
      {"/a\tb\nc", R"("/a\tb\nc")"},
  };
  for (const auto& [program, exec] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(platform::linux_impl::exec_argument(program), exec);
  }
}

// GLib's launcher (what GNOME and others start autostart entries with) reads the entry and runs
// exactly the program named, through every character that quoting must protect.
TEST(XdgAutostart, TheSessionStartsTheProgramNamed) {
  const char* const names[] = {
      "plain",
      "avec des espaces",
      "guillemets \" et 'apostrophes'",
      "dollar $HOME et `accents graves`",
      "barre \\ oblique inverse",
      "é à ü",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Places places;
    const fs::path marker = places.dir / "started";
    const fs::path program = places.dir / name / "ombrix";
    testing::write_file(program, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    auto autostart = make_xdg_autostart(places.folders, program);
    ASSERT_TRUE(autostart->set_enabled(true));

    GError* error = nullptr;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(places.user_entry().c_str());
    ASSERT_NE(info, nullptr) << testing::read_file(places.user_entry());
    EXPECT_FALSE(g_desktop_app_info_get_is_hidden(info));
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    EXPECT_TRUE(launched) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    ASSERT_TRUE(testing::wait_until([&] { return !testing::read_file(marker).empty(); }))
        << testing::read_file(places.user_entry());
    EXPECT_EQ(testing::read_file(marker), program.string() + "\n");
  }
}

}  // namespace
}  // namespace ombrix
