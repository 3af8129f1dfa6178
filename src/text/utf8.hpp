// Small UTF-8 text helpers shared by the settings store and the sync engine: validity, a lossy
// display form and Unicode white-space trimming. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string to_display(std::string_view bytes);

// The text without the Unicode White_Space characters at both ends. The text is expected to be
// UTF-8; bytes that do not form a white-space character are kept as they are.
std::string_view trim_white_space(std::string_view text);

}  // namespace ombrix::text
