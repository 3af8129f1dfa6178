// The pure pieces under the drive commands: listing order, zone Allow rules, media types,
// numbered names, local copies and text cuts.
#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "commands/listing.hpp"
#include "commands/local_files.hpp"
#include "support/temp_dir.hpp"
#include "text/unicode.hpp"

namespace ombrix {
namespace {

using webdav::RemoteEntry;

// The arguments take modified before size, while the braces fill size before modified, so
// entry(..., 100, 1000) means date 100 and size 1000.
RemoteEntry entry(std::string path, std::string name, bool dir,
                  std::optional<std::int64_t> modified = std::nullopt,
                  std::optional<std::uint64_t> size = std::nullopt) {
  return RemoteEntry{std::move(path), std::move(name), dir, size, modified, std::nullopt};
}

std::vector<std::string> names(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// order_listing sorts in place and returns how many duplicates it dropped, here none. Folders come
// first; "a" precedes "B" because names compare by their lower-case form.
TEST(ListingOrder, FoldersFirstThenUnicodeLowerCaseNames) {
  std::vector<RemoteEntry> entries = {
      entry("/z/c.txt", "c.txt", false),
      entry("/z/B", "B", true),
      entry("/z/éte.txt", "Été.txt", false),
      entry("/z/A.txt", "A.txt", false),
      entry("/z/a", "a", true),
      entry("/z/eric.txt", "eric.txt", false),
  };
  EXPECT_EQ(commands::order_listing(entries), 0u);
  // "été.txt" sorts after "eric.txt": its lower-case bytes start with 0xC3.
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"a", "B", "A.txt", "c.txt", "eric.txt", "Été.txt"}));
}

// The three "x.pdf" entries share a path: the one dated 200 (size 2000) wins over date 100 and
// over the undated one, even though that one is listed first, and 2 is returned. "doc" and "Doc"
// are equal once lower-cased, so their paths decide: "/d/A.txt" comes before "/d/B.txt" although
// it was given last.
TEST(ListingOrder, DuplicatesKeepTheNewestAndEqualNamesKeepPathOrder) {
  std::vector<RemoteEntry> entries = {
      entry("/d/x.pdf", "x.pdf", false, std::nullopt, 3000),
      entry("/d/x.pdf", "x.pdf", false, 100, 1000),
      entry("/d/B.txt", "doc", false),
      entry("/d/x.pdf", "x.pdf", false, 200, 2000),
      entry("/d/A.txt", "Doc", false),
  };
  EXPECT_EQ(commands::order_listing(entries), 2u);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/d/A.txt") << "equal lower-case names keep the path order";
  EXPECT_EQ(entries[1].path, "/d/B.txt");
  EXPECT_EQ(entries[2].size, 2000u) << "the most recently modified copy stays";
}

// The mapping may change length: "İ" becomes "i" plus a combining dot above, two code points. An
// invalid byte passes through unchanged instead of failing the whole text.
TEST(UnicodeLowerCase, FullMappingsOfTheStandardLibrary) {
  const struct {
    const char* text;
    const char* lower;
  } cases[] = {
      {"ÉCOLE Zèbre", "école zèbre"}, {"İstanbul", "i\xCC\x87stanbul"},
      {"ΟΔΟΣ ΣΑ", "οδος σα"},  // a final capital sigma becomes ς
      {"ẞ Ω Ꭰ", "ß ω ꭰ"},         {"bad \xFF byte", "bad \xFF byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::lower_case(c.text), c.lower);
  }
}

// The limit is 3 characters. at_end tells whether the bytes are the whole file: when more follows,
// a character cut at the end of the buffer is dropped and truncated is set. When nothing follows,
// the same cut means invalid UTF-8 and yields no prefix, as does any invalid byte before the cut.
// Example "one more": 7 bytes, the first 6 form 3 é and a fourth character exists, so truncated.
TEST(FirstChars, CountsCharactersNotBytes) {
  const std::string e = "é";  // two bytes
  const struct {
    const char* label;
    std::string bytes;
    bool at_end;
    std::optional<std::string> text;
    bool truncated;
  } cases[] = {
      {"shorter", "abc", true, "abc", false},
      {"exactly the limit", e + e + e, true, e + e + e, false},
      {"one more", e + e + e + "x", true, e + e + e, true},
      {"cut inside a character, more follows", e + e + "\xC3", false, e + e, true},
      {"cut after the limit", e + e + e + e + "\xE2\x82", false, e + e + e, true},
      {"ends inside a character", e + "\xC3", true, std::nullopt, false},
      {"Latin-1", "caf\xE9", true, std::nullopt, false},
      {"invalid before the cut", "a\xFF" + e + e + e, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto prefix = text::first_chars(c.bytes, 3, c.at_end);
    ASSERT_EQ(prefix.has_value(), c.text.has_value());
    if (!prefix) continue;
    EXPECT_EQ(prefix->text, *c.text);
    EXPECT_EQ(prefix->truncated, c.truncated);
  }
}

// PUT must be a whole item of the list. Case and surrounding spaces or tabs don't matter, while
// "PUTS" or "OUTPUT" don't count. readable_allow keeps a value with a tab but gives none for a
// control byte, for non-ASCII bytes or for a missing header.
TEST(ZoneAllow, PutItemDecidesAndUnreadableValuesCountAsNone) {
  EXPECT_FALSE(commands::allow_lists_put("OPTIONS, GET, HEAD, PROPFIND"));
  EXPECT_TRUE(commands::allow_lists_put("get, put"));
  EXPECT_TRUE(commands::allow_lists_put("GET,\tPut "));
  EXPECT_FALSE(commands::allow_lists_put("PUTS, OUTPUT"));
  EXPECT_FALSE(commands::allow_lists_put(""));
  EXPECT_EQ(commands::readable_allow(std::string("GET,\tPUT")), "GET,\tPUT");
  EXPECT_FALSE(commands::readable_allow(std::string("GET, PUT\x01")));
  EXPECT_FALSE(commands::readable_allow(std::string("GET, PUT\xC3\xA9")));
  EXPECT_FALSE(commands::readable_allow(std::nullopt));
}

// Only the last extension counts, after lower-casing, so "archive.tar.gz" is looked up as "gz" and
// is unknown. "fin." has an empty extension. drive_file_name keeps what follows the last slash,
// which is empty for a folder path ending in "/".
TEST(MediaTypes, ByLowerCaseExtension) {
  using commands::Media;
  const struct {
    const char* name;
    Media media;
  } cases[] = {
      {"photo.JPG", Media::Image},     {"notes.md", Media::Text}, {"scan.Pdf", Media::Pdf},
      {"x.avif", Media::Image},        {"data.YML", Media::Text}, {"archive.tar.gz", Media::None},
      {"sans-extension", Media::None}, {"", Media::None},         {"fin.", Media::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commands::media_of(c.name), c.media);
  }
  EXPECT_EQ(commands::drive_file_name("/Famille/a/b.txt"), "b.txt");
  EXPECT_EQ(commands::drive_file_name("b.txt"), "b.txt");
  EXPECT_EQ(commands::drive_file_name("/Famille/"), "");
}

// The number goes before the last extension, a name whose only dot leads it is treated as having
// none, and a name without a dot gets the number at the end.
TEST(LocalNames, NumberedNamesAndNamesThatCannotBeLocalFiles) {
  EXPECT_EQ(commands::numbered_name("rapport.pdf", 2), "rapport (2).pdf");
  EXPECT_EQ(commands::numbered_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(commands::numbered_name(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(commands::numbered_name("LISEZMOI", 3), "LISEZMOI (3)");
  // The length 3 is needed to keep the NUL byte; a plain literal would end at it.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto checked = commands::check_local_name(name, "/Famille/" + name);
    ASSERT_FALSE(checked);
    // The message repeats the second argument, the drive path, not the rejected name.
    EXPECT_EQ(checked.error().message(), "Chemin de fichier invalide : /Famille/" + name);
  }
  EXPECT_TRUE(commands::check_local_name("..x", "/Famille/..x"));
}

// The zone must end at a path separator ("/Familles" doesn't match), and "." or ".." segments are
// refused rather than resolved. A doubled slash is accepted, and only regular files count, so a
// folder or a missing file gives no copy.
TEST(LocalCopy, OnlyRegularFilesBelowTheZone) {
  testing::TempDir root;
  testing::write_file(root / "a/b.txt", "copie");
  testing::write_file(root / "s/a/b.txt", "voisin");
  std::filesystem::create_directories(root / "dossier");
  config::Settings settings;
  settings.sync_root = root.path();
  settings.sync_zone = "/Famille";
  const struct {
    const char* path;
    bool found;
  } cases[] = {
      {"/Famille/a/b.txt", true},       {"/Famille//a/b.txt", true},   {"/Familles/a/b.txt", false},
      {"/Famille/a/../a/b.txt", false}, {"/Famille/./a/b.txt", false}, {"/Famille/dossier", false},
      {"/Famille/a/absent.txt", false}, {"/Autre/a/b.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto copy = commands::local_copy(settings, c.path);
    EXPECT_EQ(copy.has_value(), c.found);
    if (copy) {
      EXPECT_EQ(*copy, root.path() / "a" / "b.txt");
    }
  }
  settings.sync_zone.reset();
  EXPECT_FALSE(commands::local_copy(settings, "/Famille/a/b.txt")) << "no zone, no local copy";
}

// Usage lines follow "name {argument: type, ...}" in declaration order, with "{}" for commands
// taking no arguments.
TEST(DriveCommandTable, EveryDriveCommandRunsOnTheRuntimeWithItsArguments) {
  const auto table = commands::build_command_table();
  const struct {
    const char* name;
    const char* usage;
  } cases[] = {
      {"list_dir", "list_dir {path: texte}"},
      {"list_zones", "list_zones {}"},
      {"preview_file", "preview_file {path: texte}"},
      {"open_file", "open_file {path: texte}"},
      {"download_file", "download_file {path: texte}"},
      {"upload_file", "upload_file {folder: texte, localPath: texte}"},
      {"rename_entry", "rename_entry {from: texte, to: texte}"},
      {"delete_entry", "delete_entry {path: texte}"},
      {"create_folder", "create_folder {path: texte}"},
      {"share_file", "share_file {path: texte, options: objet}"},
      {"list_share_links", "list_share_links {path: texte}"},
      {"revoke_share_link", "revoke_share_link {id: texte}"},
      {"list_devices", "list_devices {}"},
      {"revoke_device", "revoke_device {id: texte}"},
      {"get_storage", "get_storage {}"},
      {"list_processing", "list_processing {}"},
      {"list_guides", "list_guides {}"},
      {"get_guide", "get_guide {slug: texte}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const commands::CommandSpec* command = table.find(c.name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->runs, commands::RunsOn::Runtime);
    EXPECT_EQ(commands::usage_line(*command), c.usage);
    EXPECT_FALSE(command->summary.empty());
  }
}

}  // namespace
}  // namespace ombrix
