// A full two-way sync scenario against every standard WebDAV server we support (the vault's
// Apache, lighttpd, nginx), all serving the vault's drive tree: uploads and downloads with names
// that need encoding, folders made on both sides, a local rename sent as a MOVE, an edit on the
// drive, deletions on both sides (files and whole folders), and a pass that then finds nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/dav_servers.hpp"
#include "support/vault.hpp"
#include "sync/pass.hpp"
#include "sync/status.hpp"
#include "sync/sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

constexpr std::int64_t kT = 1700000000;  // a fixed past time for local and drive files

std::string counts_of(const PassSummary& s) {
  return "downloaded " + std::to_string(s.downloaded) + ", uploaded " + std::to_string(s.uploaded) +
         ", moved " + std::to_string(s.moved) + ", removed_local " +
         std::to_string(s.removed_local) + ", removed_remote " + std::to_string(s.removed_remote) +
         ", conflicts " + std::to_string(s.conflicts.size());
}

// The sync fixture (a zone of its own under the vault's writable zone, a real sync root and state
// database), with its client pointed at the server under test.
class ServerPassTest : public SyncFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    const vault::DavServer& server = vault::dav_server(GetParam());
    ASSERT_FALSE(server.webdav_url.empty());
    Result<webdav::WebDavClient> client =
        webdav::WebDavClient::create(server.webdav_url, server.username, server.password);
    ASSERT_TRUE(client) << client.error().message();
    client_.emplace(*std::move(client));
  }

  // Runs a pass that must succeed and checks its counters.
  void expect_pass(const std::string& step, const std::string& expected_counts) {
    SCOPED_TRACE(step);
    Result<PassSummary> summary = pass();
    ASSERT_TRUE(summary) << step << ": " << summary.error().message();
    EXPECT_EQ(counts_of(*summary), expected_counts) << step;
  }
};

TEST_P(ServerPassTest, TwoWayScenario) {
  // Both sides start with files and folders of their own.
  put_remote("Relevé été.pdf", "relevé du drive", kT);
  put_remote("Dossier du drive/Facture #3.txt", "facture", kT + 1);
  write_local("Notes à moi.txt", "notes locales", kT + 2);
  write_local("Dossier local/Sous dossier/Photo [1].jpg", "photo", kT + 3);
  fs::create_directories(local("Vide local"));
  expect_pass("first pass",
              "downloaded 2, uploaded 2, moved 0, removed_local 0, removed_remote 0, conflicts 0");
  EXPECT_EQ(read_local("Relevé été.pdf"), "relevé du drive");
  EXPECT_EQ(read_local("Dossier du drive/Facture #3.txt"), "facture");
  EXPECT_EQ(vault::read_remote_file(remote("Notes à moi.txt")), "notes locales");
  EXPECT_EQ(vault::read_remote_file(remote("Dossier local/Sous dossier/Photo [1].jpg")), "photo");
  EXPECT_TRUE(vault::remote_exists(remote("Vide local")));

  // A local rename goes to the drive as a MOVE; an edit on the drive comes down.
  fs::rename(local("Notes à moi.txt"), local("Notes renommées é.txt"));
  put_remote("Relevé été.pdf", "relevé corrigé du drive", kT + 100);
  expect_pass("rename and edit",
              "downloaded 1, uploaded 0, moved 1, removed_local 0, removed_remote 0, conflicts 0");
  EXPECT_FALSE(vault::remote_exists(remote("Notes à moi.txt")));
  EXPECT_EQ(vault::read_remote_file(remote("Notes renommées é.txt")), "notes locales");
  EXPECT_EQ(read_local("Relevé été.pdf"), "relevé corrigé du drive");

  // Deletions: a file and a folder removed on the drive, a folder tree removed locally, an empty
  // folder made locally.
  vault::remove_remote(remote("Relevé été.pdf"));
  vault::remove_remote(remote("Dossier du drive"));
  fs::remove_all(local("Dossier local"));
  fs::remove(local("Vide local"));
  fs::create_directories(local("Nouveau dossier"));
  expect_pass("deletions",
              "downloaded 0, uploaded 0, moved 0, removed_local 3, removed_remote 4, conflicts 0");
  EXPECT_FALSE(local_exists("Relevé été.pdf"));
  EXPECT_FALSE(local_exists("Dossier du drive"));
  EXPECT_FALSE(vault::remote_exists(remote("Dossier local")));
  EXPECT_FALSE(vault::remote_exists(remote("Vide local")));
  EXPECT_TRUE(vault::remote_exists(remote("Nouveau dossier")));
  EXPECT_EQ(vault::read_remote_file(remote("Notes renommées é.txt")), "notes locales");

  // Nothing is left to do.
  sink_->clear();
  Result<PassSummary> settled = pass();
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(summary_line(*settled), "À jour") << counts_of(*settled);
  EXPECT_TRUE(sink_->activities.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerPassTest, ::testing::ValuesIn(vault::dav_server_names()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
}  // namespace ombrix::sync::testing
