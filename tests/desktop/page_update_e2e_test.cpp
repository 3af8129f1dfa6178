// The self-update end to end in the real window: the program runs as a user installation (a copy
// of the built one in versions/<our version>/ of the data folder, `current` pointing at it),
// started by WebKitWebDriver with the release server's address and key from the environment. A
// loopback release server over HTTPS (its authority given by OMBRIX_CA_FILE) offers a newer
// version, signed by minisign with a key made here, whose program only notes its version and
// arguments. Clicking the strip's install button must show the download's percentage while the
// server holds the archive half sent, then end with `current` on the new version and that
// program run with our arguments. An archive signed with another key is refused, and the strip
// says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "support/page_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "update/release_kit.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOurVersion = OMBRIX_TEST_VERSION;
constexpr const char* kNewVersion = "100.0.0";

class PageUpdateEndToEnd : public testing::PageFixture {
 protected:
  void SetUp() override {
    const char* root = std::getenv("OMBRIX_TEST_ROOT");
    ASSERT_NE(root, nullptr) << "run inside tests/support/run_isolated";
    report_ = fs::path(root) / "restarted.txt";
    release_ = fs::path(root) / "release";
    fs::create_directories(release_);
    install_root_ = fs::path(std::getenv("XDG_DATA_HOME")) / "com.ombrix.desktop";
    install_ourselves();
    key_ = testing::make_key_pair(release_, "release");
    other_key_ = testing::make_key_pair(release_, "other");
    const fs::path authority = release_ / "authority.pem";
    server_.write_authority(authority);
    program_env_ = {{"OMBRIX_UPDATE_ENDPOINT", server_.url("/latest.json")},
                    {"OMBRIX_UPDATE_PUBKEY", key_.setting},
                    {"OMBRIX_CA_FILE", authority.string()}};
    PageFixture::SetUp();
  }

  // The built program as the user installation of our version.
  void install_ourselves() {
    const fs::path bin = install_root_ / "versions" / kOurVersion / "bin";
    fs::create_directories(bin);
    fs::copy_file(testing::ombrix_executable(), bin / "ombrix",
                  fs::copy_options::overwrite_existing);
    fs::create_directory_symlink(fs::path("versions") / kOurVersion, install_root_ / "current");
  }

  fs::path installed_program() const {
    return install_root_ / "versions" / kOurVersion / "bin" / "ombrix";
  }

  // The newer release, signed by `signer`: its program writes "version|argument|argument…" to the
  // report; a quarter of a megabyte of noise beside it makes a download of several chunks. With
  // `held`, the server sends the archive's first 64 KiB and the rest on release().
  void publish_new_version(const testing::KeyPair& signer, bool held) {
    const fs::path folder = release_;
    const fs::path tree = folder / "tree";
    std::mt19937 noise(7);
    std::string padding(256 * 1024, '\0');
    for (char& byte : padding) byte = static_cast<char>(noise());
    testing::write_file(tree / "share" / "ombrix" / "padding", padding);
    const std::string report = report_.string();
    testing::write_file(tree / "bin" / "ombrix",
                        std::string("#!/bin/sh\nprintf '%s' '") + kNewVersion + "' >> '" + report +
                            "'\nfor a in \"$@\"; do printf '|%s' \"$a\" >> '" + report +
                            "'; done\necho >> '" + report + "'\n");
    fs::permissions(tree / "bin" / "ombrix", fs::perms::owner_all);
    const std::string name = std::string("ombrix-") + kNewVersion + "-linux-x86_64.tar.gz";
    const fs::path archive = folder / name;
    testing::make_tar_gz(tree, archive);
    const std::string signature = testing::sign_release(signer, archive, kNewVersion);
    server_.put("/" + name, testing::read_file(archive), false, false, held);
    server_.put(
        "/latest.json",
        json{{"version", kNewVersion},
             {"notes", "Corrections"},
             {"pub_date", "2026-12-01T10:00:00Z"},
             {"platforms",
              {{"linux-x86_64",
                {{"url", server_.url("/" + name)}, {"signature", testing::base64(signature)}}}}}}
            .dump());
  }

  std::string current_target() const {
    std::error_code error;
    return fs::read_symlink(install_root_ / "current", error).string();
  }

  // Up to the dashboard, where the check finds the offer: waits for its button.
  void reach_the_offer() {
    testing::call("set_hosts", {{"webdavUrl", vault_->webdav_url}, {"appUrl", vault_->app_url}});
    start_session(installed_program().string());
    ASSERT_NE(session_, nullptr);
    // The pairing screens' screenshots are page_e2e_test's.
    pair_and_set_up(fs::path(std::getenv("HOME")) / "Coffre", false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for(kOffer, json::array({offer_sentence()}))) << diagnostics();
  }

  static std::string offer_sentence() {
    return std::string("Ombrix ") + kNewVersion + " est disponible — vous avez la " + kOurVersion +
           ".";
  }

  static constexpr const char* kOffer =
      "const u = document.querySelector('.update');"
      "return !!u && u.textContent.includes(arguments[0]) &&"
      "  [...u.querySelectorAll('button')].some("
      "    (b) => b.textContent.trim() === 'Mettre à jour et redémarrer' && !b.disabled);";

  fs::path report_;
  fs::path release_;
  fs::path install_root_;
  testing::ReleaseServer server_{testing::ReleaseServer::Transport::Https};
  testing::KeyPair key_;
  testing::KeyPair other_key_;
};

// First a release whose archive is signed with another key than this version's: nothing is
// installed, nothing restarts, and the strip says why in words. Then the release signed right,
// checked again with "Vérifier", installs with its progress shown and restarts.
TEST_F(PageUpdateEndToEnd, ARefusedSignatureIsExplainedThenTheRightReleaseInstallsAndRestarts) {
  publish_new_version(other_key_, false);
  reach_the_offer();
  if (HasFatalFailure()) return;
  click("Mettre à jour et redémarrer");
  const std::string refused =
      "const u = document.querySelector('.update');"
      "const r = u && u.querySelector('.update-reason');"
      "return !!r && u.querySelector('.update-text').textContent.includes("
      "  'mise à jour non installée') && r.textContent.includes(arguments[0]) &&"
      "  [...u.querySelectorAll('button')].some("
      "    (b) => b.textContent.trim() === 'Vérifier' && !b.disabled);";
  const json reason = json::array({"signée par une autre clé"});
  ASSERT_TRUE(wait_for(refused, reason, std::chrono::seconds(60)))
      << run("return document.querySelector('.update').outerHTML;") << diagnostics();
  EXPECT_TRUE(testing::wait_until([&] { return shot_while(refused, "09-update-refused", reason); },
                                  testing::kScreenWait));
  EXPECT_EQ(current_target(), (fs::path("versions") / kOurVersion).string());
  EXPECT_FALSE(fs::exists(install_root_ / "versions" / kNewVersion));
  EXPECT_FALSE(fs::exists(report_));

  // The release signed right, found by checking again.
  publish_new_version(key_, true);
  click("Vérifier");
  ASSERT_TRUE(wait_for(kOffer, json::array({offer_sentence()}))) << diagnostics();
  EXPECT_TRUE(testing::wait_until(
      [&] { return shot_while(kOffer, "07-update-offer", json::array({offer_sentence()})); },
      testing::kScreenWait));
  EXPECT_EQ(current_target(), (fs::path("versions") / kOurVersion).string());
  EXPECT_FALSE(fs::exists(report_));

  // The process replaces itself: the driver's session may end with an error from here on.
  auto button = session_->find_by_text("button", "Mettre à jour et redémarrer");
  ASSERT_TRUE(button) << button.error().message();
  (void)session_->click(*button);

  // The server holds the archive part sent: the strip shows how far the download came.
  const std::string installing =
      "const t = document.querySelector('.update-text');"
      "const m = t && /^Installation… (\\d+) %$/.exec(t.textContent);"
      "const fill = document.querySelector('.update .bar .fill');"
      "return !!m && Number(m[1]) > 0 && Number(m[1]) < 100 && !!fill &&"
      "  fill.style.width === m[1] + '%';";
  ASSERT_TRUE(testing::wait_until([&] { return server_.holding(); }, std::chrono::seconds(60)))
      << diagnostics();
  EXPECT_TRUE(wait_for(installing)) << run("return document.querySelector('.update').outerHTML;");
  EXPECT_TRUE(testing::wait_until([&] { return shot_while(installing, "08-update-installing"); },
                                  testing::kScreenWait));
  server_.release();

  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_file(report_).find('\n') != std::string::npos; },
      std::chrono::seconds(60)))
      << diagnostics();
  EXPECT_EQ(testing::read_file(report_), std::string(kNewVersion) + "|--automation\n");
  EXPECT_EQ(current_target(), (fs::path("versions") / kNewVersion).string());
  EXPECT_TRUE(fs::exists(install_root_ / "versions" / kNewVersion / "bin" / "ombrix"));
}

}  // namespace
}  // namespace ombrix
