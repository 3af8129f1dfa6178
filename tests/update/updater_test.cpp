/*
 * Drives the updater end to end against a user installation at version 1.0.0, laid out in a
 * temporary folder, and a loopback release server. Tests publish an archive made by tar or written
 * by hand, with a manifest and a signature from the release tool. They ask check_for_update for an
 * Offer, call install_update, then inspect the versions folder, the current link, the launcher and
 * the desktop entry. Refusals are judged by fragments of their French messages and by
 * expect_untouched, which wants only 1.0.0 and nothing stray in the installation root. Some tests
 * run update_probe as the installed program to cover restarts, killed downloads and the install
 * lock across processes.
 */
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "support/file_modes.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/minisign.hpp"
#include "update/release_kit.hpp"

namespace ombrix::update {
namespace {

namespace fs = std::filesystem;

// A user installation of version 1.0.0, a release server on loopback and the release key.
class UpdaterTest : public ::testing::Test {
 protected:
  // Every path of the layout lives under the temporary folder, and executable is set to 1.0.0's
  // real program, which copy_kind counts as a user installation.
  void SetUp() override {
    key_ = testing::make_key_pair(dir_.path(), "release");
    settings_.endpoint = server_.url("/latest.json");
    settings_.public_key = key_.setting;
    settings_.target = "linux-x86_64";
    settings_.current_version = "1.0.0";
    // dir_/data takes the place of XDG_DATA_HOME and dir_/home of HOME, the same values the probe
    // is given in the restart tests.
    settings_.layout.root = dir_ / "data" / "com.ombrix.desktop";
    settings_.layout.launcher = dir_ / "home" / ".local" / "bin" / "ombrix";
    settings_.layout.desktop_entry = dir_ / "data" / "applications" / "com.ombrix.desktop.desktop";
    add_installed_version("1.0.0");
    ASSERT_TRUE(switch_current(settings_.layout, "1.0.0"));
    settings_.executable = settings_.layout.versions() / "1.0.0" / "bin" / "ombrix";
  }

  void add_installed_version(const std::string& version) {
    // A version counts by its folder under versions(). The file only gives that folder a
    // bin/ombrix.
    testing::write_file(settings_.layout.versions() / version / "bin" / "ombrix",
                        "program " + version);
  }

  // A relocatable tree of `version`: a program that reports its version and arguments.
  fs::path release_tree(const std::string& version) {
    const fs::path tree = dir_ / ("tree-" + version);
    // The script appends its version to the file named by its first argument, then '|' and each
    // argument, then a newline. This is the probe's report format, so one report shows the runs of
    // both the old and the new program.
    testing::write_file(tree / "bin" / "ombrix",
                        "#!/bin/sh\nprintf '%s' '" + version +
                            "' >> \"$1\"\nfor a in \"$@\"; do printf '|%s' \"$a\" >> \"$1\"; "
                            "done\necho >> \"$1\"\n");
    // owner_all sets the executable bit, which tar keeps and which the install's permission check
    // and the restart rely on.
    fs::permissions(tree / "bin" / "ombrix", fs::perms::owner_all);
    testing::write_file(tree / "share" / "ombrix" / "VERSION", version + "\n");
    return tree;
  }

  fs::path release_archive(const std::string& version) {
    const fs::path archive = dir_ / ("ombrix-" + version + "-linux-x86_64.tar.gz");
    testing::make_tar_gz(release_tree(version), archive);
    return archive;
  }

  // The manifest has one platform entry, under target, so naming another target leaves
  // linux-x86_64 without an entry.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature,
                              const std::string& target = "linux-x86_64") {
    nlohmann::json json = {{"version", version},
                           {"notes", "Corrections"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"platforms", {{target, {{"url", url}, {"signature", signature}}}}}};
    return json.dump();
  }

  // Serves the archive and a manifest naming it as `version`, signed with `key` by the release
  // tool's signing step for `signed_version` (the same by default).
  void publish(const std::string& version, const fs::path& archive, const testing::KeyPair& key,
               bool chunked = false, const std::string& signed_version = "") {
    // An empty signed_version signs for the manifest's own version, while a different one
    // announces one version with another's signature.
    const std::string signature =
        testing::sign_release(key, archive, signed_version.empty() ? version : signed_version);
    server_.put("/" + archive.filename().string(), testing::read_file(archive), chunked);
    // The manifest carries the signature file in base64, the form parse_signature accepts besides
    // raw text.
    server_.put("/latest.json", manifest(version, server_.url("/" + archive.filename().string()),
                                         testing::base64(signature)));
  }

  std::set<std::string> installed_versions() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(settings_.layout.versions()))
      names.insert(entry.path().filename().string());
    return names;
  }

  // Nothing changed: `current` still on 1.0.0, no other version, no leftover download.
  void expect_untouched() const {
    EXPECT_EQ(current_version_name(settings_.layout), "1.0.0");
    EXPECT_EQ(installed_versions(), std::set<std::string>{"1.0.0"});
    // Only versions, current and the lock file may stay in the root, so a stray download or
    // partial folder is reported by name.
    for (const auto& entry : fs::directory_iterator(settings_.layout.root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "versions" || name == "current" || name == ".install.lock")
          << "left behind: " << name;
    }
    EXPECT_FALSE(fs::exists(settings_.layout.launcher));
  }

  testing::TempDir dir_;
  testing::ReleaseServer server_;
  testing::KeyPair key_;
  UpdaterSettings settings_;
};

TEST_F(UpdaterTest, NewerVersionInstallsAndCurrentSwitches) {
  struct Case {
    const char* name;
    bool chunked;
  };
  const Case cases[] = {
      {"Content-Length", false},
      {"download without Content-Length", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts back on 1.0.0 after pruning, so the second case does not meet the 2.0.0 the
    // first one installed.
    ASSERT_TRUE(switch_current(settings_.layout, "1.0.0"));
    ASSERT_TRUE(prune_versions(settings_.layout, "1.0.0", ""));
    const fs::path archive = release_archive("2.0.0");
    publish("2.0.0", archive, key_, c.chunked);

    auto offer = check_for_update(settings_);
    ASSERT_TRUE(offer) << offer.error().message();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "2.0.0");
    EXPECT_EQ((*offer)->current_version, "1.0.0");
    EXPECT_EQ((*offer)->notes, "Corrections");
    EXPECT_EQ((*offer)->pub_date, "2026-12-01T10:00:00Z");

    std::vector<InstallEvent> events;
    auto installed =
        install_update(settings_, **offer, [&](const InstallEvent& e) { events.push_back(e); });
    ASSERT_TRUE(installed) << installed.error().message();

    const auto size = fs::file_size(archive);
    // Events run Started, then Progress, then Finished, so at least three events means at least
    // one Progress event.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, InstallEvent::Kind::Started);
    // Without Content-Length the Started event carries no length. With it, the length equals the
    // archive's file size.
    if (c.chunked)
      EXPECT_FALSE(events.front().content_length.has_value());
    else
      EXPECT_EQ(events.front().content_length, std::optional<std::uint64_t>(size));
    EXPECT_EQ(events.back().kind, InstallEvent::Kind::Finished);
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, InstallEvent::Kind::Progress);
      received += events[i].chunk_length;
    }
    // The chunk lengths must add up to exactly the archive size: no byte is reported twice or left
    // out.
    EXPECT_EQ(received, size);

    EXPECT_EQ(current_version_name(settings_.layout), "2.0.0");
    EXPECT_EQ(testing::read_file(settings_.layout.current() / "share" / "ombrix" / "VERSION"),
              "2.0.0\n");
    // The executable bit set by release_tree has to survive download and unpacking.
    EXPECT_EQ(
        fs::status(settings_.layout.current_executable()).permissions() & fs::perms::owner_exec,
        fs::perms::owner_exec);
    EXPECT_EQ(installed_versions(), (std::set<std::string>{"1.0.0", "2.0.0"}));
    // The launcher and the desktop entry name the program through current, not through a versioned
    // folder.
    EXPECT_NE(testing::read_file(settings_.layout.launcher)
                  .find(settings_.layout.current_executable().string()),
              std::string::npos);
    EXPECT_NE(testing::read_file(settings_.layout.desktop_entry)
                  .find("Exec=\"" + settings_.layout.current_executable().string() + "\""),
              std::string::npos);
    // The window's class, so that the desktop shows the window under this entry's icon.
    EXPECT_NE(testing::read_file(settings_.layout.desktop_entry)
                  .find("\nStartupWMClass=com.ombrix.desktop\n"),
              std::string::npos);
  }
}

TEST_F(UpdaterTest, KeepsThePreviousVersionAndPrunesOlderOnes) {
  // With 0.8.0, 0.9.0 and 1.0.0 present, only the running 1.0.0 and the new 2.0.0 remain after the
  // install.
  add_installed_version("0.8.0");
  add_installed_version("0.9.0");
  publish("2.0.0", release_archive("2.0.0"), key_);
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && offer->has_value());
  ASSERT_TRUE(install_update(settings_, **offer, [](const InstallEvent&) {}));
  EXPECT_EQ(installed_versions(), (std::set<std::string>{"1.0.0", "2.0.0"}));
}

TEST_F(UpdaterTest, ALauncherOfTheUsersOwnIsLeftAlone) {
  // A launcher with other content stays byte for byte, while the desktop entry is still written.
  testing::write_file(settings_.layout.launcher, "#!/bin/sh\nexec /opt/mine \"$@\"\n");
  publish("2.0.0", release_archive("2.0.0"), key_);
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && offer->has_value());
  ASSERT_TRUE(install_update(settings_, **offer, [](const InstallEvent&) {}));
  EXPECT_EQ(testing::read_file(settings_.layout.launcher), "#!/bin/sh\nexec /opt/mine \"$@\"\n");
  EXPECT_NE(testing::read_file(settings_.layout.desktop_entry).find("Exec="), std::string::npos);
}

TEST_F(UpdaterTest, NoNewerVersionNoOffer) {
  // Equal, older, a pre-release of 1.0.0 and 1.0.0 with build metadata are all not newer. In
  // semantic version order a pre-release ranks below its release and build metadata is not
  // compared.
  for (const char* version : {"1.0.0", "0.9.9", "1.0.0-rc.1", "1.0.0+build.2"}) {
    SCOPED_TRACE(version);
    // With no offer nothing is fetched, so the archive URL and "sig" are never looked at.
    server_.put("/latest.json", manifest(version, server_.url("/a.tar.gz"), "sig"));
    auto offer = check_for_update(settings_);
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_FALSE(offer->has_value());
  }
  expect_untouched();
}

TEST_F(UpdaterTest, UnusableManifestsFailTheCheck) {
  std::string unreachable;
  {
    testing::ReleaseServer gone;
    unreachable = gone.url("/latest.json");
  }
  struct Case {
    const char* name;
    std::string body;
    std::string endpoint;
    ErrorKind kind;
  };
  const std::string good_entry = manifest("2.0.0", server_.url("/a.tar.gz"), "sig");
  // Valid JSON with 1 MiB of trailing spaces is refused for its size alone. Plain HTTP is accepted
  // on loopback, as the fixture's own server shows, but to another host it fails as Other, not
  // Network.
  const Case cases[] = {
      {"not JSON", "<html>releases</html>", "", ErrorKind::Protocol},
      {"JSON array", "[1,2]", "", ErrorKind::Protocol},
      {"no version", R"({"platforms":{}})", "", ErrorKind::Protocol},
      {"invalid version", manifest("2.0", server_.url("/a"), "s"), "", ErrorKind::Protocol},
      {"missing platform entry", manifest("2.0.0", server_.url("/a"), "s", "darwin-aarch64"), "",
       ErrorKind::Protocol},
      {"entry without url", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "", ErrorKind::Protocol},
      {"larger than 1 MiB", good_entry + std::string(1024 * 1024, ' '), "", ErrorKind::Protocol},
      {"unreachable endpoint", "", unreachable, ErrorKind::Network},
      {"no manifest there", "", server_.url("/missing.json"), ErrorKind::Http},
      {"plain http to another host", "", "http://releases.ombrix.example/latest.json",
       ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty body is also put for the endpoint cases, whose endpoints never read this path.
    server_.put("/latest.json", c.body);
    // Each case works on a copy, so one case's endpoint does not carry into the next.
    UpdaterSettings settings = settings_;
    if (!c.endpoint.empty()) settings.endpoint = c.endpoint;
    auto offer = check_for_update(settings);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().kind(), c.kind) << offer.error().message();
  }
  expect_untouched();
}

TEST_F(UpdaterTest, RefusedReleasesLeaveTheInstallationAsItWas) {
  const auto other_key = testing::make_key_pair(dir_.path(), "other");
  const std::string inside_file = "#!/bin/sh\n";
  struct Case {
    const char* name;
    std::vector<testing::TarEntry> entries;  // empty: a good archive
    const testing::KeyPair* signer;
    std::function<void(std::string& archive, std::string& signature)> tamper;
    std::string public_key;  // empty: the release key
    std::string why;         // part of the refusal's message
  };
  // A valid executable goes first in every hostile archive, so the refusal comes from the hostile
  // entry and not from a missing program.
  const auto bin = [&](std::vector<testing::TarEntry> extra) {
    extra.insert(extra.begin(), testing::TarEntry{"bin/ombrix", '0', inside_file, "", 0755});
    return extra;
  };
  const Case cases[] = {
      {"signed with another key", {}, &other_key, nullptr, "", "signée par une autre clé"},
      {"tampered archive",
       {},
       &key_,
       [](std::string& archive, std::string&) { archive[archive.size() / 2] ^= 0x01; },
       "",
       "ne correspond pas"},
      {"tampered trusted comment",
       {},
       &key_,
       [](std::string&, std::string& signature) {
         // Changes the version inside the signature text's trusted comment and leaves the
         // signature bytes alone.
         const auto at = signature.find("ombrix 2.0.0");
         // 12 is the length of "ombrix 2.0.0", so exactly the old comment's start is replaced.
         signature.replace(at, 12, "ombrix 2.0.1");
       },
       "",
       "commentaire de confiance"},
      {"malformed signature",
       {},
       &key_,
       [](std::string&, std::string& signature) { signature = "untrusted comment: x\n"; },
       "",
       "signature de la mise à jour est illisible"},
      {"malformed public key",
       {},
       &key_,
       nullptr,
       "bm90IGEga2V5",
       "clé publique de mise à jour de cette version est invalide"},
      {"entry with ..", bin({{"../x", '0', "escaped", ""}}), &key_, nullptr, "",
       "hors de l'arborescence"},
      {"entry with .. inside", bin({{"share/../../x", '0', "escaped", ""}}), &key_, nullptr, "",
       "hors de l'arborescence"},
      {"absolute path", bin({{(dir_ / "x").string(), '0', "escaped", ""}}), &key_, nullptr, "",
       "chemin absolu"},
      {"link leaving the tree", bin({{"share/out", '2', "", "../../x"}}), &key_, nullptr, "",
       "lien qui sort"},
      {"absolute link", bin({{"share/out", '2', "", "/etc"}}), &key_, nullptr, "", "lien qui sort"},
      {"write through a link", bin({{"share", '2', "", "bin"}, {"share/y", '0', "z", ""}}), &key_,
       nullptr, "", "à travers un lien"},
      {"device file", bin({{"share/tty", '3', "", ""}}), &key_, nullptr, "", "non pris en charge"},
      {"no program", {{"share/x", '0', "x", ""}}, &key_, nullptr, "", "ne contient pas bin/ombrix"},
      // d/s resolves to the tree's root, so d/s/.. is its parent: judged after resolving d/s.
      {"link through an earlier link",
       bin({{"d", '5', "", ""}, {"d/s", '2', "", ".."}, {"e", '2', "", "d/s/.."}}), &key_, nullptr,
       "", "lien qui sort"},
      {"chain of links",
       bin({{"d", '5', "", ""},
            {"d/s", '2', "", ".."},
            {"d/t", '2', "", "s"},
            {"u", '2', "", "d/t/../x"}}),
       &key_, nullptr, "", "lien qui sort"},
      {"write through an earlier link",
       bin({{"d", '5', "", ""}, {"d/s", '2', "", ".."}, {"d/s/x", '0', "escaped", ""}}), &key_,
       nullptr, "", "à travers un lien"},
      {".. after a name not unpacked yet",
       bin({{"e", '2', "", "later/../../x"}, {"later", '2', "", "."}}), &key_, nullptr, "",
       "lien qui sort"},
      {"link loop", bin({{"a", '2', "", "b/x"}, {"b", '2', "", "a/y"}, {"c", '2', "", "a/.."}}),
       &key_, nullptr, "", "lien qui sort"},
      {"hard link through a link",
       bin({{"d", '5', "", ""}, {"d/s", '2', "", ".."}, {"h", '1', "", "d/s/bin/ombrix"}}), &key_,
       nullptr, "", "lien physique"},
      {"hard link to a file not unpacked", bin({{"h", '1', "", "share/later"}}), &key_, nullptr, "",
       "lien physique"},
      {"hard link to a folder", bin({{"d", '5', "", ""}, {"h", '1', "", "d"}}), &key_, nullptr, "",
       "lien physique"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hand-written cases all write to the same path, each replacing the previous case's archive.
    fs::path archive = dir_ / "ombrix-2.0.0-linux-x86_64.tar.gz";
    if (c.entries.empty())
      archive = release_archive("2.0.0");
    else
      testing::write_tar_gz(archive, c.entries);
    // Signing comes before tampering, so the tamper cases break a signature that was correct.
    std::string signature = testing::sign_release(*c.signer, archive, "2.0.0");
    std::string bytes = testing::read_file(archive);
    // Tampering changes only the bytes served. The archive on disk stays as signed.
    if (c.tamper) c.tamper(bytes, signature);
    server_.put("/a.tar.gz", bytes);
    server_.put("/latest.json",
                manifest("2.0.0", server_.url("/a.tar.gz"), testing::base64(signature)));
    UpdaterSettings settings = settings_;
    if (!c.public_key.empty()) settings.public_key = c.public_key;

    auto offer = check_for_update(settings);
    // Every case, even the malformed public key, still gets an offer, so each refusal here is
    // raised by install_update.
    ASSERT_TRUE(offer && offer->has_value());
    auto installed = install_update(settings, **offer, [](const InstallEvent&) {});
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message().find(c.why), std::string::npos)
        << installed.error().message();
    expect_untouched();
    // Escaping entries aim at dir_/x or versions/x, and neither may exist afterward.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_FALSE(fs::exists(settings_.layout.versions() / "x"));
  }
}

TEST_F(UpdaterTest, PackageManagerCopyIsOfferedButNotReplaced) {
  publish("2.0.0", release_archive("2.0.0"), key_);
  // An executable under /usr/bin belongs to a package manager: it is still offered an update, but
  // install refuses before any event.
  settings_.executable = "/usr/bin/ombrix";
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer) << offer.error().message();
  ASSERT_TRUE(offer->has_value());
  bool any_event = false;
  auto installed =
      install_update(settings_, **offer, [&](const InstallEvent&) { any_event = true; });
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), kPackageManagerMessage);
  EXPECT_FALSE(any_event) << "nothing is downloaded";
  expect_untouched();
}

TEST_F(UpdaterTest, OnlyTheUserInstallationIsReplaced) {
  struct Case {
    const char* name;
    fs::path executable;
    CopyKind kind;
  };
  const Case cases[] = {
      {"user installation", settings_.layout.versions() / "1.0.0" / "bin" / "ombrix",
       CopyKind::UserInstallation},
      {"through current", settings_.layout.current_executable(), CopyKind::UserInstallation},
      {"system program", "/usr/bin/ombrix", CopyKind::PackageManager},
      {"optional software", "/opt/ombrix/bin/ombrix", CopyKind::PackageManager},
      {"development build", dir_ / "build" / "ombrix", CopyKind::Elsewhere},
      {"beside the installation", settings_.layout.root / "ombrix", CopyKind::Elsewhere},
  };
  // The development build's program exists on disk, so that case is not settled by a missing file.
  testing::write_file(dir_ / "build" / "ombrix", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_kind(settings_.layout, c.executable), c.kind);
  }
}

// The restarted program: a copy of update_probe installed as version 1.0.0 updates itself, then
// executes the new `current` with its own arguments; the new version's program writes its
// version and the arguments it got.
TEST_F(UpdaterTest, RestartExecutesTheNewCurrentWithTheSameArguments) {
  const fs::path installed = settings_.layout.versions() / "1.0.0" / "bin" / "ombrix";
  // The update_probe binary replaces 1.0.0's program, so running current runs the probe.
  fs::copy_file(OMBRIX_UPDATE_PROBE, installed, fs::copy_options::overwrite_existing);
  fs::permissions(installed, fs::perms::owner_all);
  publish("2.0.0", release_archive("2.0.0"), key_);
  const fs::path report = dir_ / "report.txt";

  // Running through current_executable tests the link. XDG_DATA_HOME and HOME lead the probe's
  // settings to this test's installation, and the endpoint and key come from the fixture.
  auto run = testing::run_process(
      {settings_.layout.current_executable().string(), report.string(), "--flag", "two words"},
      {{"XDG_DATA_HOME", (dir_ / "data").string()},
       {"HOME", (dir_ / "home").string()},
       {"OMBRIX_UPDATE_ENDPOINT", settings_.endpoint},
       {"OMBRIX_UPDATE_PUBKEY", key_.setting},
       {"OMBRIX_PROBE_VERSION", "1.0.0"}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string r = report.string();
  // Two lines: the probe as 1.0.0, then the 2.0.0 script it executed with the same arguments, "two
  // words" kept as one.
  EXPECT_EQ(testing::read_file(report),
            "1.0.0|" + r + "|--flag|two words\n2.0.0|" + r + "|--flag|two words\n");
  EXPECT_EQ(current_version_name(settings_.layout), "2.0.0");
}

// Links that stay inside the tree, however they are chained, and hard links to files unpacked
// before them are part of a release.
TEST_F(UpdaterTest, LinksThatStayInsideTheTreeInstall) {
  const fs::path archive = dir_ / "ombrix-2.0.0-linux-x86_64.tar.gz";
  // The entries are in the order tar uses for names, so lib/libx.so comes before the file it
  // names.
  testing::write_tar_gz(archive, {{"bin/ombrix", '0', "#!/bin/sh\n", "", 0755},
                                  {"lib", '5', "", ""},
                                  // Before the file it names, as tar orders them by name.
                                  {"lib/libx.so", '2', "", "libx.so.1"},
                                  {"lib/libx.so.1", '0', "library", ""},
                                  {"share", '5', "", ""},
                                  {"share/lib", '2', "", "../lib"},
                                  {"share/up", '2', "", "lib/.."},
                                  {"share/again", '2', "", "up/lib/libx.so"},
                                  {"bin/ombrix-copy", '1', "", "bin/ombrix"}});
  publish("2.0.0", archive, key_);
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && offer->has_value());
  auto installed = install_update(settings_, **offer, [](const InstallEvent&) {});
  ASSERT_TRUE(installed) << installed.error().message();
  // share/again is read through share/up, whose target lib/.. passes through share/lib to the
  // tree's root. From there it follows lib/libx.so to libx.so.1, whose content is "library".
  EXPECT_EQ(testing::read_file(settings_.layout.current() / "share" / "again"), "library");
  // The hard link shares bin/ombrix's inode, so the count is 2.
  EXPECT_EQ(fs::hard_link_count(settings_.layout.current() / "bin" / "ombrix-copy"), 2u);
}

// A correctly signed older release cannot be installed under a newer version's name, nor a
// release signed for another platform, nor one whose signature names no release.
TEST_F(UpdaterTest, TheSignedVersionMustBeTheManifestsAndNewer) {
  struct Case {
    const char* name;
    std::string manifest_version;
    std::string signed_comment;  // empty: the release tool's, for `signed_version`
    std::string signed_version;
    std::string why;
  };
  // Each case fails on the signature's trusted comment: wrong version, not newer, another
  // platform, or no release named.
  const Case cases[] = {
      {"older release announced as 9.9.9", "9.9.9", "", "0.1.0",
       "sa signature est celle de la version 0.1.0, alors que le manifeste annonce la version "
       "9.9.9"},
      {"newer release announced as another", "3.0.0", "", "2.0.0", "version 2.0.0"},
      {"this very version announced as newer", "2.0.0", "", "1.0.0", "version 1.0.0"},
      {"another platform", "2.0.0", "ombrix 2.0.0 darwin-aarch64 1", "", "darwin-aarch64"},
      {"no release in the comment", "2.0.0", "file:ombrix-2.0.0-linux-x86_64.tar.gz", "",
       "ne nomme pas de version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The archive holds the tree of the signed version, or 2.0.0's when a raw comment is signed.
    // Only the signature makes the difference.
    const fs::path archive = release_archive(c.signed_version.empty() ? "2.0.0" : c.signed_version);
    // With signed_comment, sign_file signs exactly that trusted comment instead of the tool's.
    const std::string signature = c.signed_comment.empty()
                                      ? testing::sign_release(key_, archive, c.signed_version)
                                      : testing::sign_file(key_, archive, c.signed_comment);
    server_.put("/a.tar.gz", testing::read_file(archive));
    server_.put("/latest.json",
                manifest(c.manifest_version, server_.url("/a.tar.gz"), testing::base64(signature)));
    auto offer = check_for_update(settings_);
    ASSERT_TRUE(offer && offer->has_value());
    bool any_event = false;
    auto installed =
        install_update(settings_, **offer, [&](const InstallEvent&) { any_event = true; });
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message().find(c.why), std::string::npos)
        << installed.error().message();
    // No event means the refusal comes from the signature before any byte is downloaded.
    EXPECT_FALSE(any_event) << "refused before downloading";
    expect_untouched();
  }

  // An offer of an older version (as a stale page could hold) is refused the same way.
  const fs::path archive = release_archive("0.9.0");
  publish("0.9.0", archive, key_);
  // A hand-made Offer skips check_for_update, which would offer nothing older, so it reaches
  // install_update's own version check.
  Offer older;
  older.version = "0.9.0";
  older.current_version = "1.0.0";
  older.url = server_.url("/" + archive.filename().string());
  older.signature = testing::base64(testing::sign_release(key_, archive, "0.9.0"));
  auto installed = install_update(settings_, older, [](const InstallEvent&) {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "La mise à jour est refusée : la version 0.9.0 n'est pas plus récente que la version "
            "1.0.0 en service.");
  expect_untouched();
}

TEST_F(UpdaterTest, ArchivesBeyondTheSizeCapAreRefusedAndRemoved) {
  const fs::path archive = release_archive("2.0.0");
  // The cap is one byte below the archive's size, so the archive is exactly one byte too large.
  settings_.max_archive_bytes = fs::file_size(archive) - 1;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length" : "Content-Length");
    publish("2.0.0", archive, key_, chunked);
    auto offer = check_for_update(settings_);
    ASSERT_TRUE(offer && offer->has_value());
    std::uint64_t received = 0;
    auto installed = install_update(settings_, **offer, [&](const InstallEvent& e) {
      if (e.kind == InstallEvent::Kind::Progress) received += e.chunk_length;
    });
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message().find("dépasse la taille permise"), std::string::npos)
        << installed.error().message();
    // Without Content-Length the download stops as the count passes the cap, so never more than
    // the cap is reported.
    EXPECT_LE(received, settings_.max_archive_bytes);
    if (!chunked) {
      EXPECT_EQ(received, 0u) << "refused on its Content-Length";
    }
    expect_untouched();
  }
}

// The installation on a small file system of its own: an archive whose install would not fit is
// refused before a byte of it is written.
TEST_F(UpdaterTest, AnInstallThatWouldNotFitIsRefusedBeforeDownloading) {
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  // Mounting needs privileges. Without them the test is skipped, not failed.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  struct Unmount {
    fs::path path;
    // MNT_DETACH detaches the mount even if something still has it open.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  settings_.layout.root = small / "com.ombrix.desktop";
  add_installed_version("1.0.0");
  ASSERT_TRUE(switch_current(settings_.layout, "1.0.0"));
  settings_.executable = settings_.layout.versions() / "1.0.0" / "bin" / "ombrix";

  // 2 MiB that gzip cannot shrink: with its unpacked tree, more than the 4 MiB there.
  const fs::path tree = release_tree("2.0.0");
  // 2 << 20 bytes of pseudo-random data. The fixed seed 7 gives the same bytes on every run.
  std::string noise(2 << 20, '\0');
  std::mt19937 random(7);
  for (auto& byte : noise) byte = static_cast<char>(random());
  testing::write_file(tree / "share" / "ombrix" / "data", noise);
  const fs::path archive = dir_ / "ombrix-2.0.0-linux-x86_64.tar.gz";
  testing::make_tar_gz(tree, archive);
  // space_needed's estimate must exceed the 4 MiB file system, otherwise the refusal below would
  // not be about space.
  ASSERT_GT(space_needed(fs::file_size(archive)), 4u << 20);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length: the cap counts" : "Content-Length");
    // With Content-Length, a 256 MiB cap leaves the header's size to decide. Without it, the 3 MiB
    // cap is the only size bound known beforehand, and that already does not fit.
    settings_.max_archive_bytes = chunked ? 3u << 20 : 256u << 20;
    publish("2.0.0", archive, key_, chunked);
    auto offer = check_for_update(settings_);
    ASSERT_TRUE(offer && offer->has_value());
    bool any_event = false;
    auto installed =
        install_update(settings_, **offer, [&](const InstallEvent&) { any_event = true; });
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message().find("pas assez de place libre"), std::string::npos)
        << installed.error().message();
    // No event in either case: refused before the download starts.
    EXPECT_FALSE(any_event);
    expect_untouched();
  }
}

TEST_F(UpdaterTest, TheManifestAndTheArchiveHaveAnOverallTimeOut) {
  const fs::path archive = release_archive("2.0.0");
  // The archive's server sends its first bytes, then nothing (but keeps the connection).
  const std::string signature = testing::sign_release(key_, archive, "2.0.0");
  // The stall flag serves the first 64 KiB and then blocks. The extra 1 MiB keeps the body well
  // beyond that first part.
  server_.put("/a.tar.gz", testing::read_file(archive) + std::string(1 << 20, 'x'), false, true);
  server_.put("/latest.json",
              manifest("2.0.0", server_.url("/a.tar.gz"), testing::base64(signature)));
  // The one-second limit covers the whole archive download, whose first bytes do arrive.
  settings_.archive_timeout = std::chrono::seconds(1);
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && offer->has_value());
  auto installed = install_update(settings_, **offer, [](const InstallEvent&) {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind(), ErrorKind::Network);
  EXPECT_EQ(installed.error().message(),
            "Le serveur des mises à jour n'a pas répondu à temps : vérifiez la connexion.");
  EXPECT_NE(installed.error().detail().find("délai de 1 secondes"), std::string::npos)
      << installed.error().detail();
  expect_untouched();

  // A stalled manifest of 1 MiB of spaces sends its first 64 KiB and never finishes, so the
  // manifest time-out must end the check.
  server_.put("/latest.json", std::string(1 << 20, ' '), false, true);
  settings_.manifest_timeout = std::chrono::seconds(1);
  auto checked = check_for_update(settings_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Network) << checked.error().message();
}

// A program killed in the middle of a download leaves its temporary archive; the next start
// (or install) sweeps it, unless another process is installing at that moment.
TEST_F(UpdaterTest, AnInterruptedDownloadIsSweptAtTheNextStart) {
  const fs::path installed = settings_.layout.versions() / "1.0.0" / "bin" / "ombrix";
  fs::copy_file(OMBRIX_UPDATE_PROBE, installed, fs::copy_options::overwrite_existing);
  fs::permissions(installed, fs::perms::owner_all);
  const fs::path archive = release_archive("2.0.0");
  const std::string signature = testing::sign_release(key_, archive, "2.0.0");
  server_.put("/a.tar.gz", testing::read_file(archive) + std::string(1 << 20, 'x'), false, true);
  server_.put("/latest.json",
              manifest("2.0.0", server_.url("/a.tar.gz"), testing::base64(signature)));
  // A .download- file in the root with some bytes in it shows that a download reached the disk.
  const auto download_in_progress = [&] {
    for (const auto& entry : fs::directory_iterator(settings_.layout.root)) {
      if (entry.path().filename().string().rfind(".download-", 0) == 0 &&
          fs::file_size(entry.path()) > 0)
        return true;
    }
    return false;
  };
  {
    testing::BackgroundProcess probe(
        {settings_.layout.current_executable().string(), (dir_ / "report.txt").string()},
        (dir_ / "probe.log").string(),
        {{"XDG_DATA_HOME", (dir_ / "data").string()},
         {"HOME", (dir_ / "home").string()},
         {"OMBRIX_UPDATE_ENDPOINT", settings_.endpoint},
         {"OMBRIX_UPDATE_PUBKEY", key_.setting},
         {"OMBRIX_PROBE_VERSION", "1.0.0"}});
    ASSERT_TRUE(testing::wait_until(download_in_progress, std::chrono::seconds(30)));
    // The probe is waiting on the stalled body, so terminate has to kill it, which it reports as
    // -1.
    EXPECT_EQ(probe.terminate(), -1) << "killed in the middle of the download";
  }
  ASSERT_TRUE(download_in_progress()) << "the killed download stays until the next start";
  // A partial version folder is a second leftover that the sweep must also remove.
  testing::write_file(settings_.layout.versions() / ".partial-2.0.0" / "bin" / "ombrix", "x");

  {
    // Another process installing: its files are not touched.
    auto other = InstallLock::acquire(settings_.layout);
    // The lock is held in this process while the sweep runs, so the sweep has to treat it as
    // another installer.
    ASSERT_TRUE(other);
    sweep_leftovers_at_start(settings_.layout);
    EXPECT_TRUE(download_in_progress());
  }
  // other was released at the end of the block, so this sweep removes both leftovers and
  // expect_untouched holds.
  sweep_leftovers_at_start(settings_.layout);
  expect_untouched();
}

// One install at a time in an installation folder, whichever process asks.
TEST_F(UpdaterTest, ASecondInstallIsRefusedWhileOneHoldsTheLock) {
  publish("2.0.0", release_archive("2.0.0"), key_);
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && offer->has_value());
  {
    // The lock held in this same process is enough to refuse a second install as busy, before any
    // event.
    auto first = InstallLock::acquire(settings_.layout);
    ASSERT_TRUE(first) << first.error().message();
    bool any_event = false;
    auto second =
        install_update(settings_, **offer, [&](const InstallEvent&) { any_event = true; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kInstallBusyMessage);
    EXPECT_FALSE(any_event);
    expect_untouched();
  }
  {
    // Another process holding it (as another instance does while it installs).
    const fs::path ready = dir_ / "locked";
    // The shell takes the lock on its descriptor 9 and becomes `sleep`, which keeps it.
    testing::BackgroundProcess holder(
        {"/bin/sh", "-c",
         "exec 9>'" + (settings_.layout.root / ".install.lock").string() +
             "' && flock 9 && touch '" + ready.string() + "' && exec sleep 600"},
        (dir_ / "flock.log").string());
    // The ready file appears only after flock succeeds, so the install below surely meets a held
    // lock.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(30)));
    auto second = install_update(settings_, **offer, [](const InstallEvent&) {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kInstallBusyMessage);
    expect_untouched();
    // Killing sleep closes its descriptor 9 and so frees the lock for the final install.
    holder.terminate();
  }
  // Once the first is done, the install goes ahead.
  auto installed = install_update(settings_, **offer, [](const InstallEvent&) {});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(current_version_name(settings_.layout), "2.0.0");
}

// A new version that cannot be started: the restarting program exits with a failure (so that a
// service manager starts it again) and `current` is back on the version that ran.
// An install the system refuses (a folder of the installation that this user may not write)
// says so in French, naming the folder to look at; the system's words are only in the detail, and
// the installation is left as it was.
TEST_F(UpdaterTest, AnInstallIntoAFolderThatCannotBeWrittenSaysSoInFrench) {
  struct Case {
    const char* name;
    fs::path closed;  // made read-only (0555) for the install
  };
  const Case cases[] = {
      {"the installation folder", settings_.layout.root},
      {"the versions folder", settings_.layout.versions()},
  };
  publish("2.0.0", release_archive("2.0.0"), key_);
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && offer->has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0555 leaves no write permission, and the install runs as an ordinary user, for whom the mode
    // counts. checked() false means that could not be arranged here.
    fs::permissions(c.closed, fs::perms(0555));
    Status installed = ok();
    {
      testing::AsOrdinaryUser user;
      ASSERT_TRUE(user.checked()) << "permissions cannot be checked here";
      installed = install_update(settings_, **offer, [](const InstallEvent&) {});
    }
    // The mode is restored before the assertions, so a failing ASSERT does not leave the folder
    // read-only for cleanup or the next case.
    fs::permissions(c.closed, fs::perms(0755));
    ASSERT_FALSE(installed) << "installed into a read-only folder";
    const AppError& error = installed.error();
    EXPECT_EQ(error.kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(error.code(), "permission_denied");
    const std::string message = error.message();
    // rfind from position 0 tests that the message begins with this prefix.
    EXPECT_EQ(message.rfind("La mise à jour n'a pas pu être installée. Accès refusé : ", 0), 0u)
        << message;
    EXPECT_NE(message.find(c.closed.string()), std::string::npos) << message;
    EXPECT_NE(message.find("Vérifiez les droits"), std::string::npos) << message;
    // The system's English words and the errno name must stay out of the message and appear only
    // in detail.
    EXPECT_EQ(message.find("Permission denied"), std::string::npos) << message;
    EXPECT_EQ(message.find("EACCES"), std::string::npos) << message;
    const std::string detail = error.detail();
    EXPECT_NE(detail.find("EACCES (Permission denied)"), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.closed.string()), std::string::npos) << detail;
    expect_untouched();
  }
}

TEST_F(UpdaterTest, ARestartThatCannotStartTheNewVersionKeepsThePreviousOne) {
  const fs::path installed = settings_.layout.versions() / "1.0.0" / "bin" / "ombrix";
  fs::copy_file(OMBRIX_UPDATE_PROBE, installed, fs::copy_options::overwrite_existing);
  fs::permissions(installed, fs::perms::owner_all);
  const fs::path archive = dir_ / "ombrix-2.0.0-linux-x86_64.tar.gz";
  // A program without the executable bit: execv refuses it.
  testing::write_tar_gz(archive, {{"bin/ombrix", '0', "#!/bin/sh\nexit 0\n", "", 0644}});
  publish("2.0.0", archive, key_);
  const fs::path report = dir_ / "report.txt";
  auto run = testing::run_process({settings_.layout.current_executable().string(), report.string()},
                                  {{"XDG_DATA_HOME", (dir_ / "data").string()},
                                   {"HOME", (dir_ / "home").string()},
                                   {"OMBRIX_UPDATE_ENDPOINT", settings_.endpoint},
                                   {"OMBRIX_UPDATE_PUBKEY", key_.setting},
                                   {"OMBRIX_PROBE_VERSION", "1.0.0"}});
  // 6 is the probe's exit code for when restart_into_current returns instead of executing.
  EXPECT_EQ(run.exit_code, 6) << run.out << run.err;
  EXPECT_NE(run.err.find("n'a pas pu démarrer"), std::string::npos) << run.err;
  // current goes back to 1.0.0 while 2.0.0's folder is kept.
  EXPECT_EQ(current_version_name(settings_.layout), "1.0.0");
  EXPECT_TRUE(fs::exists(settings_.layout.versions() / "2.0.0"));
  // A single line in the report: the new program never ran.
  EXPECT_EQ(testing::read_file(report), "1.0.0|" + report.string() + "\n");
}

// A self-signed certificate for 127.0.0.1 and an HTTPS server presenting it, serving one body
// at /latest.json: the private authority of a deployment.
class TlsManifestServer {
 public:
  // The wait for is_running matters because stop() in the destructor only reaches a server whose
  // loop runs.
  explicit TlsManifestServer(const std::string& body)
      : certificate_("Ombrix releases", "IP:127.0.0.1") {
    server_ = std::make_unique<httplib::SSLServer>(certificate_.cert(), certificate_.key());
    server_->Get("/latest.json", [body](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    EXPECT_TRUE(
        testing::wait_until([this] { return server_->is_running(); }, std::chrono::seconds(10)));
  }
  ~TlsManifestServer() {
    server_->stop();
    thread_.join();
  }
  void write_authority(const fs::path& file) const { certificate_.write_pem(file); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }

 private:
  testing::SelfSignedCertificate certificate_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// The updater trusts the authorities OMBRIX_CA_FILE names, as the drive's client does, and only
// those when it is set.
TEST_F(UpdaterTest, OmbrixCaFileNamesTheAuthoritiesOfTheReleaseServer) {
  // The manifest's archive URL is never fetched: only the check runs here.
  TlsManifestServer tls(manifest("2.0.0", server_.url("/a.tar.gz"), "sig"));
  const fs::path authority = dir_ / "authority.pem";
  tls.write_authority(authority);
  settings_.endpoint = tls.url();
  // Restore unsets OMBRIX_CA_FILE on every way out, including a failed ASSERT, so no later test
  // inherits it.
  struct Restore {
    ~Restore() { ::unsetenv("OMBRIX_CA_FILE"); }
  } restore;
  struct Case {
    const char* name;
    std::string ca_file;  // empty: unset
    bool offered;
    ErrorKind kind;
    std::string why;
  };
  // Unset, the system's authorities do not trust the self-signed certificate and the check fails
  // as Network. A missing file fails as Other with a message naming the variable instead of
  // falling back to the system's authorities.
  const Case cases[] = {
      {"the system's authorities", "", false, ErrorKind::Network, ""},
      {"the deployment's authority", authority.string(), true, ErrorKind::Other, ""},
      {"an unreadable file", (dir_ / "missing.pem").string(), false, ErrorKind::Other,
       "OMBRIX_CA_FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty ca_file means the variable is unset, not set to an empty value.
    if (c.ca_file.empty())
      ::unsetenv("OMBRIX_CA_FILE");
    else
      ::setenv("OMBRIX_CA_FILE", c.ca_file.c_str(), 1);
    auto offer = check_for_update(settings_);
    if (c.offered) {
      ASSERT_TRUE(offer) << offer.error().message();
      ASSERT_TRUE(offer->has_value());
      EXPECT_EQ((*offer)->version, "2.0.0");
      continue;
    }
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().kind(), c.kind) << offer.error().message();
    EXPECT_NE(offer.error().message().find(c.why), std::string::npos) << offer.error().message();
  }
}

}  // namespace
}  // namespace ombrix::update
