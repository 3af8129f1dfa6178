// Text decoding for server answers: the character set named by a Content-Type header or by a
// byte-order mark, converted to UTF-8 with undecodable bytes replaced by U+FFFD (glibc iconv for
// every set other than UTF-8). Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::webdav {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD (as browsers do).
std::string to_valid_utf8(std::string_view bytes);

// The value of the charset parameter of a Content-Type header value, unquoted; none when the
// parameter is missing or empty.
std::optional<std::string> charset_parameter(std::string_view content_type);

// True when a character set name names UTF-8 ("utf-8" or "utf8", in any case).
bool is_utf8_name(std::string_view name);

// Decodes a body to UTF-8. A byte-order mark at the start (UTF-8, UTF-16LE, UTF-16BE) wins and
// is removed; otherwise the set named by the Content-Type's charset parameter is used, and UTF-8
// when there is none or the name is unknown.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// At most max_bytes of a UTF-8 text, cut back so that no character is split.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace ombrix::webdav
