// Drive paths ("/Famille/Relevé mai.pdf"): percent-encoding segment by segment when a URL is
// built, percent-decoding of the paths that the server answers, and their normal form.
// Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::webdav {

// DRIVE_PATH_ENCODE_SET: true for the bytes that are percent-encoded in a path segment: the
// controls 0x00-0x1F and 0x7F, every byte from 0x80 (so each byte of a non-ASCII character), and
// space " # % < > ? [ \ ] ^ ` { | }. Letters, digits and !$&'()*+,-./:;=@_~ pass unchanged.
bool DRIVE_PATH_ENCODE_SET(unsigned char byte);

// Encodes each "/"-separated piece of the path with DRIVE_PATH_ENCODE_SET ("%" and two upper-case
// hexadecimal digits) and joins them again with "/". Empty pieces are kept, so leading, doubled
// and trailing "/" survive unchanged.
std::string encode_drive_path(std::string_view path);

// Replaces every "%" followed by two hexadecimal digits with that byte; any other "%" stays as it
// is. Byte sequences that are not valid UTF-8 afterwards become U+FFFD.
std::string percent_decode(std::string_view text);

// The path with every trailing "/" removed, or "/" when nothing is left.
std::string normalize_drive_path(std::string_view path);

}  // namespace ombrix::webdav
