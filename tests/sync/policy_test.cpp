/*
 * Exercises the sync policy helpers: which local names the sync skips, how a drive path under the
 * zone maps to a path below the local root, the owner marker that ties a folder to one account,
 * and how conflict copies are named. The owner tests run check_owner on a fresh TempDir, then read
 * the marker back or compare its bytes before and after. ScopedTimeZone pins TZ around the tests
 * whose stamps depend on local time, and kMarch5 is the instant they stamp. The conflict-copy
 * tests also move a real file aside and check both the returned drive path and the local file
 * under its new name.
 */
#include "sync/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::read_file;
using ombrix::testing::TempDir;
using ombrix::testing::write_file;

// 2024-03-05 13:07:30 UTC, that is 14:07 in a zone one hour east of UTC.
const auto kMarch5 = std::chrono::system_clock::from_time_t(1709644050);

// Puts the process in a fixed time zone for the life of the object.
class ScopedTimeZone {
 public:
  // The previous TZ is saved only when it was set, so the destructor can tell "restore" from
  // "unset"; tzset() makes the C time functions read the new value at once.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the exact earlier state, unsetting TZ when it had none, and calls tzset() again so
  // later tests see local time as before.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Copies are deleted so that only one object restores TZ; a copy would restore it a second time.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was unset at construction.
  std::optional<std::string> old_;
};

// The reference owner for the marker tests: credential holds the fingerprint of the token "jeton",
// never the token itself, so tests that change it also go through owner_fingerprint.
Owner sample_owner() {
  return Owner{"marc", "https://drive.example", "/Famille", owner_fingerprint("jeton")};
}

// Names are matched whole: case is ignored for the system files, and the "._", "~$" and ".~lock…#"
// forms are matched as patterns; near misses must stay synced.
TEST(IgnoreRule, MatchesTheThreeLists) {
  const char* ignored[] = {".ombrix-owner",  "notes.txt.ombrix-part",
                           ".ombrix",        ".ombrix-part",
                           ".ds_store",      ".DS_Store",
                           "THUMBS.DB",      "Desktop.INI",
                           ".localized",     ".temporaryitems",
                           "._photo.jpg",    "._",
                           "~$rapport.docx", ".~lock.budget.ods#"};
  // Each kept name differs from an ignored one by little: a missing letter ("x.ombrix-par"), an
  // added suffix or prefix, a leading or trailing space, ".~lock" without its closing "#", and the
  // empty name.
  const char* kept[] = {".ombri",        ".DS_Store.bak", "Desktop.ini.txt", "_photo.jpg",
                        "~rapport.docx", "x.ombrix-par",  "ombrix",          " .DS_Store",
                        "Thumbs.db ",    ".~lock",        "rapport.docx",    ""};
  // Streaming the name makes a failure say which entry broke.
  for (const char* name : ignored) EXPECT_TRUE(is_ignored(name)) << name;
  for (const char* name : kept) EXPECT_FALSE(is_ignored(name)) << name;
}

TEST(LocalPath, MapsPathsUnderTheZoneAndRefusesTheRest) {
  const fs::path root = "/home/marc/Ombrix";
  struct Case {
    const char* zone;
    std::string path;
    std::optional<fs::path> local;  // nothing: refused with `error`
    // nullptr means the expected text is built from the path itself at the check below.
    const char* error;
  };
  // The explicit length keeps the NUL inside the string: "/Famille/" is 9 bytes, then 'a', '\0'
  // and 'b' make 12; a plain literal would stop at the NUL.
  const std::string with_nul("/Famille/a\0b", 12);
  // Repeated and trailing slashes collapse, names that merely start with dots are kept, the zone
  // must end at a component boundary ("/Familles" is refused) and match case exactly, and a "." or
  // ".." component is refused rather than resolved.
  const Case cases[] = {
      {"/Famille", "/Famille", root, ""},
      {"/Famille", "/Famille/", root, ""},
      {"/Famille", "/Famille/a/b.txt", root / "a/b.txt", ""},
      {"/Famille", "/Famille//a///b.txt", root / "a/b.txt", ""},
      {"/Famille", "/Famille/é x/..y/.z", root / "é x/..y/.z", ""},
      {"/", "/a/b", root / "a/b", ""},
      {"/Famille", "/Familles/x", std::nullopt, "chemin hors de « /Famille » : /Familles/x"},
      {"/Famille", "/Familles", std::nullopt, "chemin hors de « /Famille » : /Familles"},
      {"/Famille", "/famille/x", std::nullopt, "chemin hors de « /Famille » : /famille/x"},
      {"/Famille", "/Autre/x", std::nullopt, "chemin hors de « /Famille » : /Autre/x"},
      {"/Famille", "/Fam", std::nullopt, "chemin hors de « /Famille » : /Fam"},
      {"/Famille", "/Famille/../etc/passwd", std::nullopt,
       "chemin distant invalide : /Famille/../etc/passwd"},
      {"/Famille", "/Famille/a/..", std::nullopt, "chemin distant invalide : /Famille/a/.."},
      {"/Famille", "/Famille/./a", std::nullopt, "chemin distant invalide : /Famille/./a"},
      {"/Famille", with_nul, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The zone is the drive folder that maps onto root; a path equal to the zone maps to root
    // itself.
    auto local = local_path_of(root, c.zone, c.path);
    if (c.local) {
      ASSERT_TRUE(local) << local.error().message();
      EXPECT_EQ(*local, *c.local);
    } else {
      ASSERT_FALSE(local);
      // Every refusal, whether out of the zone or malformed, is a protocol error.
      EXPECT_EQ(local.error().kind(), ErrorKind::Protocol);
      // For the NUL case the text is concatenated with the std::string path so the NUL and "b"
      // stay in the expected message.
      const std::string expected =
          c.error != nullptr ? c.error : "chemin distant invalide : " + c.path;
      EXPECT_EQ(local.error().text(), expected);
    }
  }
}

// The fingerprint is 16 hex characters; the empty input still yields one, and a non-ASCII token is
// accepted.
TEST(OwnerMarker, FingerprintIsTheDigestPrefix) {
  EXPECT_EQ(owner_fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(owner_fingerprint(""), "e3b0c44298fc1c14");
  EXPECT_EQ(owner_fingerprint("jeton-é"), "b93dbdf3829a01b5");
}

TEST(OwnerMarker, FirstCheckWritesTheSixLineMarker) {
  TempDir root;
  Owner owner = sample_owner();
  // A zone with double quotes and an accented letter checks the marker's JSON escaping: quotes are
  // backslash-escaped while "é" is written as is.
  owner.zone = "/Famille \"Dupré\"";
  ASSERT_TRUE(check_owner(root.path(), owner));
  // The exact bytes: two-space indent, members in the order user, host, zone, credential, and no
  // newline after the closing brace, which makes six lines.
  EXPECT_EQ(read_file(root / ".ombrix-owner"),
            "{\n"
            "  \"user\": \"marc\",\n"
            "  \"host\": \"https://drive.example\",\n"
            "  \"zone\": \"/Famille \\\"Dupré\\\"\",\n"
            "  \"credential\": \"" +
                owner_fingerprint("jeton") +
                "\"\n"
                "}");
  // The marker reads back as an equal Owner, escaping included.
  EXPECT_EQ(read_owner(root.path()), owner);
}

TEST(OwnerMarker, SameOwnerIsAcceptedWithoutRewriting) {
  TempDir root;
  const Owner owner = sample_owner();
  // Another layout and an extra member: still the same owner, and left exactly as it is.
  const std::string marker = R"({"zone":"/Famille","user":"marc","credential":")" +
                             owner.credential + R"(","host":"https://drive.example","note":1})";
  // A hand-written marker in another member order with an unknown "note" member.
  write_file(root / ".ombrix-owner", marker);
  EXPECT_TRUE(check_owner(root.path(), owner));
  // Byte equality proves check_owner did not rewrite a marker that already names this owner.
  EXPECT_EQ(read_file(root / ".ombrix-owner"), marker);
}

TEST(OwnerMarker, AnyDifferentMemberRefusesTheFolder) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*change)(Owner&);
  };
  // Every case changes user, host or zone; a change of credential alone is the accepted case
  // tested further down.
  const Case cases[] = {
      {"other user", [](Owner& o) { o.user = "claire"; }},
      {"other host", [](Owner& o) { o.host = "https://autre.example"; }},
      {"other zone of the same drive", [](Owner& o) { o.zone = "/Photos"; }},
      {"other user with another token",
       [](Owner& o) {
         o.user = "claire";
         o.credential = owner_fingerprint("jeton-2");
       }},
      {"other host with another token",
       [](Owner& o) {
         o.host = "https://autre.example";
         o.credential = owner_fingerprint("jeton-2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Owner recorded = sample_owner();
    c.change(recorded);
    // Records the changed owner first, on the empty folder.
    ASSERT_TRUE(check_owner(root.path(), recorded));
    const std::string marker = read_file(root / ".ombrix-owner");

    // The folder is then checked for the reference owner, which must be refused.
    auto status = check_owner(root.path(), sample_owner());
    ASSERT_FALSE(status);
    // The message names the recorded user and zone, not the host or the owner being checked.
    EXPECT_EQ(status.error(),
              AppError::wrong_owner(
                  "Ce dossier tient le miroir d'un autre compte (" + recorded.user + " · " +
                  recorded.zone +
                  "). Rien n'a été envoyé ni supprimé. Pour le reprendre pour ce compte-ci, "
                  "cliquez « Changer de dossier… » et re-choisissez-le."));
    // A refusal leaves the marker byte for byte as it was.
    EXPECT_EQ(read_file(root / ".ombrix-owner"), marker);
  }
}

// This computer paired again with the same account: a new device token, the same user, host and
// zone. The folder is still this mirror; only the fingerprint is brought up to date.
TEST(OwnerMarker, NewTokenOfTheSameAccountRewritesTheMarker) {
  TempDir root;
  Owner earlier = sample_owner();
  // Only the credential differs from the reference owner.
  earlier.credential = owner_fingerprint("jeton-d-avant");
  ASSERT_TRUE(check_owner(root.path(), earlier));
  // same_account ignores the credential, which is why the check below accepts the folder and
  // rewrites the marker.
  EXPECT_TRUE(same_account(earlier, sample_owner()));

  ASSERT_TRUE(check_owner(root.path(), sample_owner()));
  EXPECT_EQ(read_owner(root.path()), sample_owner());
  // And back again: the earlier token's owner is accepted the same way.
  ASSERT_TRUE(check_owner(root.path(), earlier));
  EXPECT_EQ(read_owner(root.path()), earlier);
}

TEST(OwnerMarker, SameAccountNeedsUserHostAndZone) {
  const Owner base = sample_owner();
  struct Case {
    const char* name;
    void (*change)(Owner&);
    bool same;
  };
  const Case cases[] = {
      {"identical", [](Owner&) {}, true},
      {"other credential", [](Owner& o) { o.credential = "ffffffffffffffff"; }, true},
      {"other user", [](Owner& o) { o.user = "claire"; }, false},
      {"other host", [](Owner& o) { o.host = "https://autre.example"; }, false},
      {"other zone", [](Owner& o) { o.zone = "/Photos"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner other = base;
    c.change(other);
    // Both argument orders are checked, so the relation must be symmetric.
    EXPECT_EQ(same_account(base, other), c.same);
    EXPECT_EQ(same_account(other, base), c.same);
  }
}

TEST(OwnerMarker, DamagedMarkerIsReplacedSilently) {
  // Not JSON, an array instead of an object, a missing credential, a user that is not a string, a
  // byte that is not valid UTF-8, and an empty file.
  const std::string damaged[] = {
      "{not json",
      "[\"marc\"]",
      R"({"user": "marc", "host": "h", "zone": "/Famille"})",
      R"({"user": 1, "host": "h", "zone": "/Famille", "credential": "c"})",
      "{\"user\": \"m\xE9\", \"host\": \"h\", \"zone\": \"z\", \"credential\": \"c\"}",
      "",
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    TempDir root;
    write_file(root / ".ombrix-owner", content);
    // A damaged marker reads as no owner at all, not as a different one.
    EXPECT_FALSE(read_owner(root.path()));
    // So check_owner overwrites it instead of reporting wrong_owner.
    ASSERT_TRUE(check_owner(root.path(), sample_owner()));
    EXPECT_EQ(read_owner(root.path()), sample_owner());
  }
}

// A symbolic link in the marker's place is never written through: the file it points to (here a
// document of the user's, outside the sync root) keeps its content.
TEST(OwnerMarker, MarkerIsNeverWrittenThroughALink) {
  TempDir root;
  TempDir outside;
  write_file(outside / "lettre.txt", "ne pas écraser");
  // The marker's name is a symlink to a file outside the root.
  fs::create_symlink(outside / "lettre.txt", root / ".ombrix-owner");
  const auto status = check_owner(root.path(), sample_owner());
  ASSERT_FALSE(status);
  // Refused as a write error with ELOOP, naming the link's path.
  EXPECT_EQ(status.error(),
            AppError::local(ELOOP, LocalOp::Write, (root / ".ombrix-owner").string()));
  EXPECT_EQ(read_file(outside / "lettre.txt"), "ne pas écraser");
}

TEST(OwnerMarker, FailuresToWriteOrSerialise) {
  TempDir dir;
  // The folder does not exist and check_owner does not create it.
  const fs::path missing = dir / "absent";
  auto status = check_owner(missing, sample_owner());
  ASSERT_FALSE(status);
  // Told by the marker's name; the detail names the temporary file that could not be made.
  EXPECT_EQ(status.error(),
            AppError::local(ENOENT, LocalOp::Create, (missing / ".ombrix-owner.tmp").string()));
  // ENOENT is classed as LocalNotFound.
  EXPECT_EQ(status.error().kind(), ErrorKind::LocalNotFound);
  // The message shows only the marker's file name, while the error detail above carries the .tmp
  // path.
  EXPECT_EQ(status.error().message(),
            "Fichier local introuvable : impossible de créer « .ombrix-owner ».");
  EXPECT_FALSE(read_owner(missing));

  Owner bad = sample_owner();
  // A lone 0xE9 byte is not valid UTF-8, so the marker cannot be serialised.
  bad.zone = "/Caf\xE9";
  status = check_owner(dir.path(), bad);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Other);
  // rfind with position 0 only matches at the start, so this is a "starts with" test.
  EXPECT_EQ(status.error().text().rfind("marqueur de propriétaire : ", 0), 0u);
  // A serialising failure leaves no marker file behind.
  EXPECT_FALSE(fs::exists(dir / ".ombrix-owner"));
}

TEST(ConflictCopy, NamesFollowTheStemAndExtensionRule) {
  // The POSIX form "CET-1" means one hour east of UTC, so 13:07:30 UTC reads as 14:07.
  ScopedTimeZone tz("CET-1");
  const std::string stamp = conflict_stamp(kMarch5);
  // Seconds are dropped: 14:07:30 local becomes "14h07".
  EXPECT_EQ(stamp, "2024-03-05 14h07");
  const std::string label = conflict_label("MacBook: Pro");
  // The colon is a forbidden character and becomes '-'.
  EXPECT_EQ(label, "MacBook- Pro");
  struct Case {
    const char* name;
    const char* copy;
  };
  // The marker goes before the last extension only; a name whose only dot is its first character
  // (".env") has no extension, so ".env.local" splits as ".env" + ".local".
  const Case cases[] = {
      {"Relevé mai.pdf", "Relevé mai (conflit MacBook- Pro 2024-03-05 14h07).pdf"},
      {"Makefile", "Makefile (conflit MacBook- Pro 2024-03-05 14h07)"},
      {".env", ".env (conflit MacBook- Pro 2024-03-05 14h07)"},
      {"archive.tar.gz", "archive.tar (conflit MacBook- Pro 2024-03-05 14h07).gz"},
      {".env.local", ".env (conflit MacBook- Pro 2024-03-05 14h07).local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflict_copy_name(c.name, label, stamp), c.copy);
  }
  // A sequence above 1 follows the stamp after a space; the three-argument form writes none.
  EXPECT_EQ(conflict_copy_name("a.pdf", label, stamp, 2),
            "a (conflit MacBook- Pro 2024-03-05 14h07 2).pdf");
}

TEST(ConflictCopy, NamesAreReadBackAsTheyWereFormed) {
  ScopedTimeZone tz("CET-1");
  struct Case {
    const char* name;
    const char* device;
    // Sequence 1 is written without a number, as in the names above.
    unsigned sequence;
  };
  // Names and labels that could mislead a reader: dots and brackets in the label, a marker
  // already in the name, a bracket in the extension, digits ending the label.
  const Case cases[] = {
      {"Relevé mai.pdf", "MacBook: Pro", 1},
      {"Makefile", "PC", 1},
      {".env", "PC", 1},
      {"archive.tar.gz", "Portable de Léa", 3},
      {".env.local", "poste 2", 12},
      {"notes", "my.host", 1},
      {"rapport (v2).odt", "Bureau (RDC)", 1},
      {"a (conflit PC 2023-01-01 10h00).txt", "Portable", 1},
      {"image.jp)g", "PC", 2},
      {"x", "  ", 1},
  };
  const auto stamp = conflict_stamp(kMarch5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = conflict_label(c.device);
    const std::string copy = conflict_copy_name(c.name, label, stamp, c.sequence);
    const std::optional<ConflictCopyName> read = parse_conflict_copy_name(copy);
    ASSERT_TRUE(read) << copy;
    // The name before marking comes back unchanged even when it already held a marker or brackets,
    // so the parser must take the marker placed before the last extension.
    EXPECT_EQ(*read, (ConflictCopyName{c.name, label, stamp, c.sequence})) << copy;
    // Read back in the same zone: 1709644050 % 60 is 30, so the expected instant is 1709644020,
    // 13:07:00 UTC.
    const auto when = conflict_stamp_time(read->stamp);
    ASSERT_TRUE(when);
    // The stamp keeps the minute: the time read back is the copy's minute.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*when), 1709644050 - 1709644050 % 60);
  }
}

TEST(ConflictCopy, OtherNamesAreNotConflictCopies) {
  const char* names[] = {
      "Relevé mai.pdf",
      "a (conflit PC).txt",
      "a (conflit 2024-03-05 14h07).txt",         // no label
      "a (conflit PC 2024-13-05 14h07).txt",      // month 13
      "a (conflit PC 2024-03-05 24h00).txt",      // hour 24
      "a (conflit PC 2024-03-05 14h07 1).txt",    // sequence 1 is never written
      "a (conflit PC 2024-03-05 14h07 02).txt",   // nor a leading zero
      "a (conflit PC 2024-03-05 14:07).txt",      // not our stamp
      "a (conflit PC 2024-03-05 14h07).txt.bak",  // the marker goes before the last extension
      " (conflit PC 2024-03-05 14h07)",           // nothing before the marker
      "a (conflit  PC 2024-03-05 14h07).txt",     // a label is never padded
      "a (conflit P/C 2024-03-05 14h07).txt",     // nor holds a forbidden character
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_conflict_copy_name(name));
  }
  // A stamp without its time is rejected.
  EXPECT_FALSE(conflict_stamp_time("2024-03-05"));
}

TEST(ConflictCopy, LabelCleaning) {
  // A blank or empty device name falls back to "poste".
  EXPECT_EQ(conflict_label("   "), "poste");
  EXPECT_EQ(conflict_label(""), "poste");
  // Each of the nine forbidden characters becomes one '-'.
  EXPECT_EQ(conflict_label("/\\:*?\"<>|"), "---------");
  // Leading spaces and a trailing no-break space are trimmed.
  EXPECT_EQ(conflict_label("  Bureau\u00A0"), "Bureau");
  // Trimming comes first: ":" is left, and it becomes "-".
  EXPECT_EQ(conflict_label(" : "), "-");
}

TEST(ConflictCopy, MovesTheFileAsideAndNamesTheDriveCopy) {
  // In UTC the stamp reads 13h07, not 14h07.
  ScopedTimeZone tz("UTC");
  TempDir root;
  const fs::path local = root / "Relevés/mai.pdf";
  write_file(local, "version locale");
  webdav::RemoteEntry entry;
  entry.path = "/Famille/Relevés/mai.pdf";
  entry.name = "mai.pdf";
  entry.size = 12;
  // The returned drive path is the entry's folder with the copy's name; the local file is renamed
  // to that name in its own folder.
  auto copy = make_conflict_copy("Portable", local, entry, kMarch5);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, "/Famille/Relevés/mai (conflit Portable 2024-03-05 13h07).pdf");
  // The file is moved, not copied: its bytes appear only under the new name.
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(read_file(root / "Relevés/mai (conflit Portable 2024-03-05 13h07).pdf"),
            "version locale");
}

TEST(ConflictCopy, SecondCopyInTheSameMinuteKeepsTheFirst) {
  ScopedTimeZone tz("UTC");
  TempDir root;
  const fs::path local = root / "notes.txt";
  // A blank label falls back to "poste".
  const std::string first = "notes (conflit poste 2024-03-05 13h07).txt";
  std::vector<std::string> drive_paths;
  // Each round writes the file again, since the call before moved it away.
  for (const char* content : {"un", "deux", "trois"}) {
    write_file(local, content);
    auto copy = make_conflict_copy(" ", local, "notes.txt", "/Z/notes.txt", kMarch5);
    ASSERT_TRUE(copy) << copy.error().message();
    drive_paths.push_back(*copy);
  }
  // The first copy keeps the unnumbered name; the next ones in the same minute take 2 and 3 rather
  // than replace it.
  EXPECT_EQ(drive_paths, (std::vector<std::string>{
                             "/Z/" + first, "/Z/notes (conflit poste 2024-03-05 13h07 2).txt",
                             "/Z/notes (conflit poste 2024-03-05 13h07 3).txt"}));
  EXPECT_EQ(read_file(root / first), "un");
  EXPECT_EQ(read_file(root / "notes (conflit poste 2024-03-05 13h07 2).txt"), "deux");
  EXPECT_EQ(read_file(root / "notes (conflit poste 2024-03-05 13h07 3).txt"), "trois");
}

TEST(ConflictCopy, DriveNameThatIsNotAPlainComponentIsNotUsed) {
  ScopedTimeZone tz("UTC");
  // The last name is 3 bytes long and holds a NUL.
  const std::string names[] = {"../../evil.txt", "..", "", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TempDir root;
    const fs::path local = root / "zone/doc.txt";
    write_file(local, "x");
    auto copy = make_conflict_copy("PC", local, name, "/Z/doc.txt", kMarch5);
    ASSERT_TRUE(copy) << copy.error().message();
    // Each such drive name is passed over and the local file's own name "doc.txt" is used instead.
    EXPECT_EQ(*copy, "/Z/doc (conflit PC 2024-03-05 13h07).txt");
    EXPECT_EQ(read_file(root / "zone/doc (conflit PC 2024-03-05 13h07).txt"), "x");
  }
}

TEST(ConflictCopy, MissingFileCannotBeSetAside) {
  TempDir root;
  const fs::path local = root / "absent.txt";
  auto copy = make_conflict_copy("PC", local, "absent.txt", "/Z/absent.txt", kMarch5);
  ASSERT_FALSE(copy);
  // The failure is reported as a rename of the local path with ENOENT.
  EXPECT_EQ(copy.error(), AppError::local(ENOENT, LocalOp::Rename, local.string()));
  EXPECT_EQ(copy.error().kind(), ErrorKind::LocalNotFound);
}

}  // namespace
}  // namespace ombrix::sync
