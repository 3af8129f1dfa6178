/*
 * Checks the version parser and comparator. Each ordered pair must compare consistently in both
 * directions, and each version must compare equal to itself. Build metadata must not change the
 * order. Malformed texts must parse to an empty result.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace ombrix::update {
namespace {

TEST(VersionTest, OrdersBySemanticVersionPrecedence) {
  struct Case {
    const char* older;
    const char* newer;
  };
  // Each pair is older, then newer. Numeric fields compare as numbers, so 0.2.9 sorts before
  // 0.10.0, and a prerelease sorts before its release. The last case expects a leading v to be
  // accepted.
  const Case cases[] = {
      {"0.2.0", "0.2.1"},
      {"0.2.9", "0.10.0"},
      {"0.9.9", "1.0.0"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.1-alpha"},
      {"1.0.0", "v1.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
    const auto older = parse_version(c.older);
    const auto newer = parse_version(c.newer);
    ASSERT_TRUE(older && newer);
    EXPECT_LT(compare_versions(*older, *newer), 0);
    EXPECT_GT(compare_versions(*newer, *older), 0);
    EXPECT_EQ(compare_versions(*older, *older), 0);
  }
}

TEST(VersionTest, BuildMetadataPlaysNoPart) {
  const auto plain = parse_version("1.2.3");
  const auto built = parse_version("1.2.3+build.7");
  ASSERT_TRUE(plain && built);
  EXPECT_EQ(compare_versions(*plain, *built), 0);
}

TEST(VersionTest, RefusesTextsThatAreNotVersions) {
  // The cases cover too few or too many fields, a leading zero, an empty prerelease part or
  // metadata, and stray leading or trailing characters.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b",
                           "1.2.3-01", "1.2.3+", "-1.2.3", "1.2.3 ", "../1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text).has_value());
  }
}

}  // namespace
}  // namespace ombrix::update
