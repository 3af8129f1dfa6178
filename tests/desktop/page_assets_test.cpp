// The page's embedded files: the build tool's checks of the page build folder, and the table it
// generates decompressing to the very files of the folder.
#include "desktop/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::desktop {
namespace {

namespace fs = std::filesystem;

// OMBRIX_SOURCE_DIR comes from the build; this folder holds the page files that the embedded table
// must reproduce byte for byte.
const fs::path kTestPage = fs::path(OMBRIX_SOURCE_DIR) / "tests/desktop/page";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Parent folders are created first so that nested names such as assets/index-AbC12_-x.js can be
  // written.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PageAssets, TheTableHoldsTheFolderFilesCompressed) {
  const char* files[] = {"index.html", "assets/page-7d41e0a9.js", "assets/page-3f9a2c1b.css"};
  // The table holds three entries: index.html, one hashed script and one hashed stylesheet.
  ASSERT_EQ(page_assets().size(), 3u);
  for (const char* file : files) {
    SCOPED_TRACE(file);
    auto asset = find_page_asset(std::string("/") + file);
    ASSERT_TRUE(asset);
    // Each stored entry must be smaller than its original file, which shows it is held compressed.
    EXPECT_LT(asset->compressed_size, asset->size);
    auto contents = decompress(*asset);
    ASSERT_TRUE(contents) << contents.error().message();
    EXPECT_EQ(*contents, read_file(kTestPage / file));
  }
  // "/" maps to index.html, while an unknown file and a path climbing out with ".." both find
  // nothing.
  EXPECT_EQ(find_page_asset("/")->path, "/index.html");
  EXPECT_FALSE(find_page_asset("/assets/other.js"));
  EXPECT_FALSE(find_page_asset("/../index.html"));

  // The damaged copy keeps the real entry's sizes and swaps in bytes of 'x', so decompress must
  // fail on the content itself. The garbage string outlives its use.
  PageAsset damaged = *find_page_asset("/index.html");
  const std::string garbage(damaged.compressed_size, 'x');
  damaged.compressed = reinterpret_cast<const unsigned char*>(garbage.data());
  EXPECT_FALSE(decompress(damaged));
}

TEST(PageAssets, TheBuildToolRefusesAFolderThatIsNotExactlyAPageBuild) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // empty: no folder at all
    const char* message;                                     // nullptr: accepted
  };
  // A nullptr message means the tool must succeed and list the script with its type in the table.
  // Otherwise it must exit 1, print the message on stderr and write no output.
  const Case cases[] = {
      {"a page build",
       {{"index.html", "<!doctype html>"},
        {"assets/index-AbC12_-x.js", "1"},
        {"assets/style-Zz9_8Yy7.css", "a{}"}},
       nullptr},
      {"missing folder", {}, "is missing: build the page first"},
      {"an extra file",
       {{"index.html", "x"},
        {"assets/index-AbC12_-x.js", "1"},
        {"assets/style-Zz9_8Yy7.css", "a{}"},
        {"favicon.ico", "x"}},
       "holds an unexpected file: favicon.ico"},
      {"a script without hash",
       {{"index.html", "x"}, {"assets/index.js", "1"}, {"assets/style-Zz9_8Yy7.css", "a{}"}},
       "holds an unexpected file: assets/index.js"},
      {"two scripts",
       {{"index.html", "x"},
        {"assets/index-AbC12_-x.js", "1"},
        {"assets/more-AbC12_-y.js", "2"},
        {"assets/style-Zz9_8Yy7.css", "a{}"}},
       "must hold index.html, one hashed script and one hashed stylesheet (found 1, 2, 1)"},
      {"no stylesheet",
       {{"index.html", "x"}, {"assets/index-AbC12_-x.js", "1"}},
       "must hold index.html, one hashed script and one hashed stylesheet (found 1, 1, 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path page = dir / "dist";
    // The "missing folder" case writes no files, so dist is never created.
    for (const auto& [name, text] : c.files) write_file(page / name, text);
    const fs::path output = dir / "assets.cpp";
    auto result = testing::run_process({OMBRIX_EMBED_TOOL, page.string(), output.string()});
    if (c.message == nullptr) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_NE(read_file(output).find("{\"/assets/index-AbC12_-x.js\", \"text/javascript\""),
                std::string::npos);
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      // A refused folder must leave no partial assets.cpp behind.
      EXPECT_FALSE(fs::exists(output));
    }
  }
}

}  // namespace
}  // namespace ombrix::desktop
