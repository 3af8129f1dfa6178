// The self-update end to end in the real window: the program runs as a user installation (a copy
// of the built one in versions/<our version>/ of the data folder, `current` pointing at it),
// started by WebKitWebDriver with the release server's address and key from the environment. A
// loopback release server offers a newer version, signed by minisign with a key made here, whose
// program only notes its version and arguments. Clicking the strip's install button must end
// with `current` on the new version and that program run with our arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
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
    install_root_ = fs::path(std::getenv("XDG_DATA_HOME")) / "com.ombrix.desktop";
    install_ourselves();
    publish_new_version(fs::path(root) / "release");
    program_env_ = {{"OMBRIX_UPDATE_ENDPOINT", server_.url("/latest.json")},
                    {"OMBRIX_UPDATE_PUBKEY", key_.setting}};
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

  // The newer release: its program writes "version|argument|argument…" to the report.
  void publish_new_version(const fs::path& folder) {
    const fs::path tree = folder / "tree";
    const std::string report = report_.string();
    testing::write_file(tree / "bin" / "ombrix",
                        std::string("#!/bin/sh\nprintf '%s' '") + kNewVersion + "' >> '" + report +
                            "'\nfor a in \"$@\"; do printf '|%s' \"$a\" >> '" + report +
                            "'; done\necho >> '" + report + "'\n");
    fs::permissions(tree / "bin" / "ombrix", fs::perms::owner_all);
    const std::string name = std::string("ombrix-") + kNewVersion + "-linux-x86_64.tar.gz";
    const fs::path archive = folder / name;
    testing::make_tar_gz(tree, archive);
    key_ = testing::make_key_pair(folder, "release");
    const std::string signature = testing::sign_release(key_, archive, kNewVersion);
    server_.put("/" + name, testing::read_file(archive));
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

  fs::path report_;
  fs::path install_root_;
  testing::ReleaseServer server_;
  testing::KeyPair key_;
};

TEST_F(PageUpdateEndToEnd, InstallFromTheStripRunsTheNewVersionWithTheSameArguments) {
  testing::call("set_hosts", {{"webdavUrl", vault_->webdav_url}, {"appUrl", vault_->app_url}});
  start_session(installed_program().string());
  ASSERT_NE(session_, nullptr);
  // The pairing screens' screenshots are page_e2e_test's.
  pair_and_set_up(fs::path(std::getenv("HOME")) / "Coffre", false);
  if (HasFatalFailure()) return;

  // The dashboard's check finds the offer.
  const std::string offer =
      "const u = document.querySelector('.update');"
      "return !!u && u.textContent.includes(arguments[0]) &&"
      "  [...u.querySelectorAll('button')].some("
      "    (b) => b.textContent.trim() === 'Mettre à jour et redémarrer' && !b.disabled);";
  const std::string sentence =
      std::string("Ombrix ") + kNewVersion + " est disponible — vous avez la " + kOurVersion + ".";
  ASSERT_TRUE(wait_for(offer, json::array({sentence}))) << diagnostics();
  EXPECT_TRUE(testing::wait_until(
      [&] { return shot_while(offer, "07-update-offer", json::array({sentence})); },
      testing::kScreenWait));
  EXPECT_EQ(current_target(), (fs::path("versions") / kOurVersion).string());
  EXPECT_FALSE(fs::exists(report_));

  // The process replaces itself: the driver's session may end with an error from here on.
  auto button = session_->find_by_text("button", "Mettre à jour et redémarrer");
  ASSERT_TRUE(button) << button.error().message();
  (void)session_->click(*button);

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
