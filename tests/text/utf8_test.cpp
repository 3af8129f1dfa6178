/*
 * Checks the UTF-8 helpers against labelled byte cases: validity by the standard's rules, a
 * display form that puts U+FFFD in place of ill-formed bytes, and trimming of Unicode white space
 * that leaves ill-formed bytes as they are.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace ombrix::text {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The NUL case is built with an explicit length, because a string literal passed alone would end
  // at the embedded zero.
  const Case cases[] = {
      {"ascii", "abc", true},
      {"empty", "", true},
      {"two, three and four bytes", "é€😀", true},
      {"latin-1 byte", "caf\xE9", false},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated at the end", "ab\xE2\x82", false},
      {"NUL is a character", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, DisplayFormReplacesEachIllFormedSubpartOnce) {
  EXPECT_EQ(to_display("café"), "café");
  EXPECT_EQ(to_display("caf\xE9!"), "caf\uFFFD!");
  EXPECT_EQ(to_display("a\xE2\x82z"), "a\uFFFDz");  // one maximal subpart, one replacement
  // Two bytes that can begin no sequence are two subparts, so each gets its own replacement,
  // unlike the truncated sequence above.
  EXPECT_EQ(to_display("\xFF\xFE"), "\uFFFD\uFFFD");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_white_space("\u00A0\u3000nom\u2003"), "nom");
  EXPECT_EQ(trim_white_space(" \u00A0 "), "");
  EXPECT_EQ(trim_white_space("é"), "é");
  // The trailing space goes but the ill-formed byte before it stays, so trimming never repairs
  // invalid input.
  EXPECT_EQ(trim_white_space("x\xE9 "), "x\xE9");
}

}  // namespace
}  // namespace ombrix::text
