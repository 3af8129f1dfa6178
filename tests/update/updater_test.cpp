#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/release_kit.hpp"

namespace ombrix::update {
namespace {

namespace fs = std::filesystem;

// A user installation of version 1.0.0, a release server on loopback and the release key.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::make_key_pair(dir_.path(), "release");
    settings_.endpoint = server_.url("/latest.json");
    settings_.public_key = key_.setting;
    settings_.target = "linux-x86_64";
    settings_.current_version = "1.0.0";
    settings_.layout.root = dir_ / "data" / "com.ombrix.desktop";
    settings_.layout.launcher = dir_ / "home" / ".local" / "bin" / "ombrix";
    settings_.layout.desktop_entry = dir_ / "data" / "applications" / "com.ombrix.desktop.desktop";
    add_installed_version("1.0.0");
    ASSERT_TRUE(switch_current(settings_.layout, "1.0.0"));
    settings_.executable = settings_.layout.versions() / "1.0.0" / "bin" / "ombrix";
  }

  void add_installed_version(const std::string& version) {
    testing::write_file(settings_.layout.versions() / version / "bin" / "ombrix",
                        "program " + version);
  }

  // A relocatable tree of `version`: a program that reports its version and arguments.
  fs::path release_tree(const std::string& version) {
    const fs::path tree = dir_ / ("tree-" + version);
    testing::write_file(tree / "bin" / "ombrix",
                        "#!/bin/sh\nprintf '%s' '" + version +
                            "' >> \"$1\"\nfor a in \"$@\"; do printf '|%s' \"$a\" >> \"$1\"; "
                            "done\necho >> \"$1\"\n");
    fs::permissions(tree / "bin" / "ombrix", fs::perms::owner_all);
    testing::write_file(tree / "share" / "ombrix" / "VERSION", version + "\n");
    return tree;
  }

  fs::path release_archive(const std::string& version) {
    const fs::path archive = dir_ / ("ombrix-" + version + "-linux-x86_64.tar.gz");
    testing::make_tar_gz(release_tree(version), archive);
    return archive;
  }

  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature,
                              const std::string& target = "linux-x86_64") {
    nlohmann::json json = {{"version", version},
                           {"notes", "Corrections"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"platforms", {{target, {{"url", url}, {"signature", signature}}}}}};
    return json.dump();
  }

  // Serves the archive and a manifest naming it, signed with `key`.
  void publish(const std::string& version, const fs::path& archive, const testing::KeyPair& key,
               bool chunked = false, bool legacy = false) {
    const std::string signature = testing::sign_file(key, archive, "file:" + version, legacy);
    server_.put("/" + archive.filename().string(), testing::read_file(archive), chunked);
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
    for (const auto& entry : fs::directory_iterator(settings_.layout.root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "versions" || name == "current") << "left behind: " << name;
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
    bool legacy;
  };
  const Case cases[] = {
      {"prehashed signature, Content-Length", false, false},
      {"legacy signature", false, true},
      {"download without Content-Length", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(switch_current(settings_.layout, "1.0.0"));
    ASSERT_TRUE(prune_versions(settings_.layout, "1.0.0", ""));
    const fs::path archive = release_archive("2.0.0");
    publish("2.0.0", archive, key_, c.chunked, c.legacy);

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
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, InstallEvent::Kind::Started);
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
    EXPECT_EQ(received, size);

    EXPECT_EQ(current_version_name(settings_.layout), "2.0.0");
    EXPECT_EQ(testing::read_file(settings_.layout.current() / "share" / "ombrix" / "VERSION"),
              "2.0.0\n");
    EXPECT_EQ(
        fs::status(settings_.layout.current_executable()).permissions() & fs::perms::owner_exec,
        fs::perms::owner_exec);
    EXPECT_EQ(installed_versions(), (std::set<std::string>{"1.0.0", "2.0.0"}));
    EXPECT_NE(testing::read_file(settings_.layout.launcher)
                  .find(settings_.layout.current_executable().string()),
              std::string::npos);
    EXPECT_NE(testing::read_file(settings_.layout.desktop_entry)
                  .find("Exec=\"" + settings_.layout.current_executable().string() + "\""),
              std::string::npos);
  }
}

TEST_F(UpdaterTest, KeepsThePreviousVersionAndPrunesOlderOnes) {
  add_installed_version("0.8.0");
  add_installed_version("0.9.0");
  publish("2.0.0", release_archive("2.0.0"), key_);
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && offer->has_value());
  ASSERT_TRUE(install_update(settings_, **offer, [](const InstallEvent&) {}));
  EXPECT_EQ(installed_versions(), (std::set<std::string>{"1.0.0", "2.0.0"}));
}

TEST_F(UpdaterTest, ALauncherOfTheUsersOwnIsLeftAlone) {
  testing::write_file(settings_.layout.launcher, "#!/bin/sh\nexec /opt/mine \"$@\"\n");
  publish("2.0.0", release_archive("2.0.0"), key_);
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && offer->has_value());
  ASSERT_TRUE(install_update(settings_, **offer, [](const InstallEvent&) {}));
  EXPECT_EQ(testing::read_file(settings_.layout.launcher), "#!/bin/sh\nexec /opt/mine \"$@\"\n");
  EXPECT_NE(testing::read_file(settings_.layout.desktop_entry).find("Exec="), std::string::npos);
}

TEST_F(UpdaterTest, NoNewerVersionNoOffer) {
  for (const char* version : {"1.0.0", "0.9.9", "1.0.0-rc.1", "1.0.0+build.2"}) {
    SCOPED_TRACE(version);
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
    server_.put("/latest.json", c.body);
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
         const auto at = signature.find("file:2.0.0");
         signature.replace(at, 10, "file:9.9.9");
       },
       "",
       "commentaire de confiance"},
      {"malformed signature",
       {},
       &key_,
       [](std::string&, std::string& signature) { signature = "untrusted comment: x\n"; },
       "",
       "signature de mise à jour invalide"},
      {"malformed public key",
       {},
       &key_,
       nullptr,
       "bm90IGEga2V5",
       "clé publique de mise à jour invalide"},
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
      {"no program", {{"share/x", '0', "x", ""}}, &key_, nullptr, "", "bin/ombrix manquant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = dir_ / "ombrix-2.0.0-linux-x86_64.tar.gz";
    if (c.entries.empty())
      archive = release_archive("2.0.0");
    else
      testing::write_tar_gz(archive, c.entries);
    std::string signature = testing::sign_file(*c.signer, archive, "file:2.0.0");
    std::string bytes = testing::read_file(archive);
    if (c.tamper) c.tamper(bytes, signature);
    server_.put("/a.tar.gz", bytes);
    server_.put("/latest.json",
                manifest("2.0.0", server_.url("/a.tar.gz"), testing::base64(signature)));
    UpdaterSettings settings = settings_;
    if (!c.public_key.empty()) settings.public_key = c.public_key;

    auto offer = check_for_update(settings);
    ASSERT_TRUE(offer && offer->has_value());
    auto installed = install_update(settings, **offer, [](const InstallEvent&) {});
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message().find(c.why), std::string::npos)
        << installed.error().message();
    expect_untouched();
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_FALSE(fs::exists(settings_.layout.versions() / "x"));
  }
}

TEST_F(UpdaterTest, PackageManagerCopyIsOfferedButNotReplaced) {
  publish("2.0.0", release_archive("2.0.0"), key_);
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
  fs::copy_file(OMBRIX_UPDATE_PROBE, installed, fs::copy_options::overwrite_existing);
  fs::permissions(installed, fs::perms::owner_all);
  publish("2.0.0", release_archive("2.0.0"), key_);
  const fs::path report = dir_ / "report.txt";

  auto run = testing::run_process(
      {settings_.layout.current_executable().string(), report.string(), "--flag", "two words"},
      {{"XDG_DATA_HOME", (dir_ / "data").string()},
       {"HOME", (dir_ / "home").string()},
       {"OMBRIX_UPDATE_ENDPOINT", settings_.endpoint},
       {"OMBRIX_UPDATE_PUBKEY", key_.setting},
       {"OMBRIX_PROBE_VERSION", "1.0.0"}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string r = report.string();
  EXPECT_EQ(testing::read_file(report),
            "1.0.0|" + r + "|--flag|two words\n2.0.0|" + r + "|--flag|two words\n");
  EXPECT_EQ(current_version_name(settings_.layout), "2.0.0");
}

}  // namespace
}  // namespace ombrix::update
