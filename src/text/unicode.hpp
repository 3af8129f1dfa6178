// Unicode scalar values of UTF-8 text: decoding one at a time, lower-casing (for sorting names),
// and keeping the first N characters of a text that may be cut in the middle (text previews).
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::text {

struct Scalar {
  enum class Kind {
    Valid,       // a well-formed character
    Invalid,     // an ill-formed sequence
    Incomplete,  // a well-formed beginning that the end of the bytes cuts short
  };
  Kind kind = Kind::Invalid;
  char32_t value = 0;      // Valid only
  std::size_t length = 1;  // bytes taken (at least one)
};

// The character that starts at byte `at` (which must be < bytes.size()).
Scalar scalar_at(std::string_view bytes, std::size_t at);

// The Unicode lower-case form, as a standard library's full lower-casing gives it: each
// character's simple mapping, "İ" (U+0130) as "i̇", and a capital sigma ending a word as "ς".
// Bytes that are not well-formed UTF-8 are kept as they are.
std::string lower_case(std::string_view text);

struct CharPrefix {
  std::string text;        // the first characters, at most the number asked for
  bool truncated = false;  // the text has more characters than that
};

// The first `max_chars` characters of UTF-8 text. `at_end` says whether `bytes` is the whole
// text; when it is not, the bytes are a prefix that may end inside a character, and that cut is
// not an error. The caller then reads enough bytes (4 * max_chars + 4) for a cut read to hold
// more than `max_chars` characters, and the result says truncated. Nothing when the bytes seen
// are not well-formed UTF-8.
std::optional<CharPrefix> first_chars(std::string_view bytes, std::size_t max_chars, bool at_end);

}  // namespace ombrix::text
