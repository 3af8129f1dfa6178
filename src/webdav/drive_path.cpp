/*
 * Converts drive paths into percent-encoded URL paths and server hrefs back into drive paths, and
 * gives paths a normal form without trailing slashes.
 */
#include "webdav/drive_path.hpp"

#include "webdav/charset.hpp"

namespace ombrix::webdav {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a byte that is not a hex digit, so percent_decode leaves that "%" as it is.
  return -1;
}

}  // namespace

bool DRIVE_PATH_ENCODE_SET(unsigned char byte) {
  // Each byte from 0x80 is encoded, so a two-byte UTF-8 "é" becomes two escapes.
  if (byte <= 0x1F || byte >= 0x7F) return true;
  switch (byte) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '<':
    case '>':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string encode_drive_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // "/" is not in the encode set, so encoding the whole text byte by byte is the same as encoding
  // each piece and joining the pieces with "/" again.
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '/' && DRIVE_PATH_ENCODE_SET(byte)) {
      out += '%';
      // High nibble, then low: byte 0xC3 gives "%C3".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" followed by fewer than two characters, or by non-hex ones such as "%zz", is copied as
    // it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Decoded bytes that do not form valid UTF-8 become U+FFFD.
  return to_valid_utf8(bytes);
}

std::string normalize_drive_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // "", "/" and "///" all give "/", while "/a/" gives "/a".
  if (end == 0) return "/";
  return std::string(path.substr(0, end));
}

}  // namespace ombrix::webdav
