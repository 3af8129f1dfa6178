// Conflict copies answered by the user, against the development vault's real WebDAV server and
// the freedesktop trash (run_isolated gives the test its own XDG_DATA_HOME): each answer, then
// the next pass, with the result checked on both sides and in the trash.
#include "sync/conflict_copies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/sync_status.hpp"
#include "platform/linux/freedesktop_trash.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/policy.hpp"
#include "sync/sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

// What the application makes of a pass (its status and summary line).
using namespace ::ombrix::app;

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

// This is a fixed modification time in seconds; make_conflict sets the drive's version 5 seconds
// later, so both sides look changed.
constexpr std::int64_t kT = 1700000000;

// What the trash holds: the content of each file in it.
std::vector<std::string> trashed_contents() {
  // If XDG_DATA_HOME is unset, the path becomes the relative Trash/files. The error_code overload
  // of directory_iterator yields nothing when the folder is missing, giving an empty list.
  const char* data = std::getenv("XDG_DATA_HOME");
  const fs::path files = fs::path(data != nullptr ? data : "") / "Trash" / "files";
  std::vector<std::string> contents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(files, ec)) {
    if (entry.is_regular_file()) contents.push_back(vault::read_file(entry.path()));
  }
  // Sorting makes the comparison independent of directory order. Contents are compared rather than
  // names.
  std::sort(contents.begin(), contents.end());
  return contents;
}

class ConflictCopiesTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    trash_ = platform::linux_impl::make_freedesktop_trash();
  }
  // std::nullopt marks absence, as distinct from an empty file, so a Case can expect a file to be
  // gone.
  std::optional<std::string> remote_content(const std::string& relative) const {
    if (!vault::remote_exists(remote(relative))) return std::nullopt;
    return vault::read_remote_file(remote(relative));
  }
  std::optional<std::string> local_content(const std::string& relative) const {
    if (!local_exists(relative)) return std::nullopt;
    return read_local(relative);
  }
  // Both sides changed "Dossier/rapport.txt": the pass keeps the drive's version under the
  // name and this computer's as a copy beside it. Returns the copy's path relative to the zone.
  std::string make_conflict() {
    write_local("Dossier/rapport.txt", "version d'ici", kT);
    put_remote("Dossier/rapport.txt", "version du drive", kT + 5);
    const PassSummary summary = pass_ok();
    EXPECT_EQ(summary.conflicts.size(), 1u);
    // summary.conflicts holds bare names, so "Dossier/" is prefixed. An empty string signals no
    // conflict, and callers ASSERT on it.
    return summary.conflicts.empty() ? std::string() : "Dossier/" + summary.conflicts[0];
  }

  std::unique_ptr<platform::Trash> trash_;
};

TEST_F(ConflictCopiesTest, CopiesAreListedAsTheirNamesSay) {
  // A file that is not a conflict copy is written first, so the listing must skip it and find
  // exactly one copy.
  write_local("autre.txt", "pas un conflit", kT);
  const auto before = std::chrono::system_clock::now();
  const std::string copy = make_conflict();
  ASSERT_FALSE(copy.empty());
  Result<std::vector<ConflictCopy>> found = find_conflict_copies(root_, zone_);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  const ConflictCopy& listed = (*found)[0];
  EXPECT_EQ(listed.path, remote(copy));
  EXPECT_EQ(listed.original_path, remote("Dossier/rapport.txt"));
  EXPECT_EQ(listed.device, "Poste de test");
  EXPECT_EQ(listed.size, std::string("version d'ici").size());
  // The name keeps the minute the copy was made.
  const auto made = std::chrono::system_clock::to_time_t(before);
  EXPECT_GE(listed.time, made - made % 60);
  EXPECT_LE(listed.time, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

TEST_F(ConflictCopiesTest, EachAnswerReachesBothSidesAtTheNextPass) {
  struct Case {
    const char* name;
    KeepVersion keep;
    const char* new_name;
    const char* kept_path;  // relative to the zone
    // Contents afterwards, on both sides; none: absent.
    std::optional<std::string> original;
    std::optional<std::string> renamed;
    std::vector<std::string> trashed;
  };
  const Case cases[] = {
      {"copy",
       KeepVersion::Copy,
       "",
       "Dossier/rapport.txt",
       "version d'ici",
       std::nullopt,
       {"version du drive"}},
      {"original",
       KeepVersion::Original,
       "",
       "Dossier/rapport.txt",
       "version du drive",
       std::nullopt,
       {"version d'ici"}},
      {"both",
       KeepVersion::Both,
       "rapport (mon poste).txt",
       "Dossier/rapport (mon poste).txt",
       "version du drive",
       "version d'ici",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets both sides so that it starts from a new conflict of its own.
    ASSERT_TRUE(start_afresh());
    const std::string copy = make_conflict();
    ASSERT_FALSE(copy.empty());
    // The copy is already on the drive, so the answer's effect must also remove it there at the
    // next pass.
    ASSERT_EQ(remote_content(copy), "version d'ici") << "the pass sent the copy";
    // The trash persists across the cases, so its earlier contents are recorded here and
    // subtracted afterwards.
    const std::vector<std::string> trashed_before = trashed_contents();

    Result<std::string> kept =
        resolve_conflict_copy(root_, zone_, *trash_, remote(copy), c.keep, c.new_name);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, remote(c.kept_path));
    EXPECT_FALSE(local_exists(copy));
    // The answer acts on this computer only. This pass carries its effects to the drive.
    pass_ok();

    EXPECT_EQ(local_content("Dossier/rapport.txt"), c.original);
    EXPECT_EQ(remote_content("Dossier/rapport.txt"), c.original);
    EXPECT_EQ(local_content("Dossier/rapport (mon poste).txt"), c.renamed);
    EXPECT_EQ(remote_content("Dossier/rapport (mon poste).txt"), c.renamed);
    EXPECT_FALSE(local_exists(copy));
    EXPECT_FALSE(vault::remote_exists(remote(copy)));
    std::vector<std::string> trashed_now = trashed_contents();
    // Only one matching item is erased per earlier entry, so identical contents trashed by this
    // case still remain to be compared.
    for (const std::string& earlier : trashed_before) {
      const auto at = std::find(trashed_now.begin(), trashed_now.end(), earlier);
      if (at != trashed_now.end()) trashed_now.erase(at);
    }
    EXPECT_EQ(trashed_now, c.trashed) << "the replaced version is in the trash, nothing deleted";
    Result<std::vector<ConflictCopy>> left = find_conflict_copies(root_, zone_);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    // A further pass must find nothing left to do.
    EXPECT_EQ(summary_line(pass_ok()), "À jour");
  }
}

TEST_F(ConflictCopiesTest, RefusedAnswersChangeNothing) {
  const std::string copy = make_conflict();
  ASSERT_FALSE(copy.empty());
  // This file occupies the name used by the "name taken" case.
  write_local("Dossier/pris.txt", "déjà là", kT);
  // NoTrash checks that answers which would move a version to the trash refuse before touching
  // anything.
  platform::NoTrash no_trash;
  struct Case {
    const char* name;
    std::string path;
    KeepVersion keep;
    std::string new_name;
    platform::Trash* trash;
    std::string says;
  };
  const Case cases[] = {
      {"outside the zone", "/Ailleurs/" + copy, KeepVersion::Copy, "", trash_.get(),
       "n'est pas dans le dossier synchronisé"},
      {"climbing out", remote("Dossier/../../x (conflit PC 2024-03-05 14h07).txt"),
       KeepVersion::Copy, "", trash_.get(), "n'est pas dans le dossier synchronisé"},
      {"not a copy", remote("Dossier/rapport.txt"), KeepVersion::Original, "", trash_.get(),
       "n'est pas une copie de conflit"},
      {"copy not there", remote("Dossier/x (conflit PC 2024-03-05 14h07).txt"), KeepVersion::Copy,
       "", trash_.get(), "n'est pas une copie de conflit"},
      {"name taken", remote(copy), KeepVersion::Both, "pris.txt", trash_.get(), "existe déjà"},
      {"name with a slash", remote(copy), KeepVersion::Both, "a/b.txt", trash_.get(), "« / »"},
      {"dot dot", remote(copy), KeepVersion::Both, "..", trash_.get(), "n'est pas un nom"},
      {"ignored name", remote(copy), KeepVersion::Both, ".DS_Store", trash_.get(), "ignore"},
      {"reserved name", remote(copy), KeepVersion::Both, ".ombrix-owner", trash_.get(), "ignore"},
      {"no name", remote(copy), KeepVersion::Both, "", trash_.get(), "Donnez un nom"},
      {"no trash (copy)", remote(copy), KeepVersion::Copy, "", &no_trash, "Pas de corbeille"},
      {"no trash (original)", remote(copy), KeepVersion::Original, "", &no_trash,
       "Pas de corbeille"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> kept =
        resolve_conflict_copy(root_, zone_, *c.trash, c.path, c.keep, c.new_name);
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().message().find(c.says), std::string::npos) << kept.error().message();
    EXPECT_NE(kept.error().message().find("Rien n'a été changé."), std::string::npos);
    // These checks run after every case, so a refused answer that still acted in part is caught on
    // that very case.
    EXPECT_EQ(read_local(copy), "version d'ici");
    EXPECT_EQ(read_local("Dossier/rapport.txt"), "version du drive");
    EXPECT_EQ(read_local("Dossier/pris.txt"), "déjà là");
  }
  // Keeping the original needs the original.
  fs::remove(local("Dossier/rapport.txt"));
  Result<std::string> kept =
      resolve_conflict_copy(root_, zone_, *trash_, remote(copy), KeepVersion::Original);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("n'est plus là"), std::string::npos);
  EXPECT_EQ(read_local(copy), "version d'ici");
}

}  // namespace
}  // namespace ombrix::sync::testing
