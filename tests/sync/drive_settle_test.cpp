/*
 * Checks drive_version_unsettled against a table of entries, all listed by an answer with the same
 * Date. As the cases expect, a file without an entity tag is unsettled when its modification time
 * falls from one second before that Date to one second after it. It is settled when the time is
 * two seconds before or far ahead, when it has a strong or weak tag, when it is a folder, or when
 * either time is missing.
 */
#include "sync/drive_settle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::sync {
namespace {

constexpr std::int64_t kListed = 1700000000;  // the Date of the answer that listed the entry

TEST(DriveSettle, AVersionWithoutTagSettlesOnceItsSecondIsOver) {
  struct Case {
    const char* what;
    bool is_dir;
    std::optional<std::string> etag;
    std::optional<std::int64_t> modified;
    std::optional<std::int64_t> listed_at;
    // The expected result of drive_version_unsettled for this entry.
    bool unsettled;
  };
  const Case cases[] = {
      {"same second", false, std::nullopt, kListed, kListed, true},
      {"the second before", false, std::nullopt, kListed - 1, kListed, true},
      {"the second after (Date taken first)", false, std::nullopt, kListed + 1, kListed, true},
      {"two seconds before", false, std::nullopt, kListed - 2, kListed, false},
      {"long before", false, std::nullopt, kListed - 86400, kListed, false},
      {"far ahead of the drive's clock", false, std::nullopt, kListed + 3600, kListed, false},
      {"with an entity tag", false, "\"4-5f0c\"", kListed, kListed, false},
      {"with a weak entity tag", false, "W/\"4-5f0c\"", kListed, kListed, false},
      {"a folder", true, std::nullopt, kListed, kListed, false},
      {"no time", false, std::nullopt, std::nullopt, kListed, false},
      {"no listing time", false, std::nullopt, kListed, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Every case runs inside one test, so this names the failing case in the output.
    SCOPED_TRACE(c.what);
    webdav::RemoteEntry entry;
    entry.path = "/Z/a.txt";
    entry.name = "a.txt";
    entry.is_dir = c.is_dir;
    // Only files get a size; the folder case leaves it unset.
    if (!c.is_dir) entry.size = 4;
    entry.etag = c.etag;
    entry.last_modified = c.modified;
    entry.listed_at = c.listed_at;
    EXPECT_EQ(drive_version_unsettled(entry), c.unsettled);
  }
}

}  // namespace
}  // namespace ombrix::sync
