/*
 * Classifies each UTF-8 sequence with sequence_at, which every public function calls while walking
 * the bytes from left to right. is_valid_utf8 stops at the first ill-formed sequence. to_display
 * copies good sequences and replaces each ill-formed prefix with one U+FFFD. trim_white_space
 * decodes characters from the front, then probes backwards from the end through
 * white_space_before. decode is only ever called on a length that sequence_at has just reported as
 * valid, and sequence_at never reads past the end of the view.
 */
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace ombrix::text {
namespace {

// What sequence_at found at one position: how far the caller must advance, and whether those bytes
// form a character.
struct Sequence {
  std::size_t length;  // bytes taken: the whole character, or the maximal ill-formed prefix
  // When false, `length` still advances past the bad prefix, always by at least 1 byte, so every
  // walk makes progress.
  bool valid;
};

// The sequence that starts at `at`. An ill-formed one takes its maximal prefix that could have
// begun a character (at least one byte), as the Unicode standard recommends for replacement.
Sequence sequence_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  // An ASCII byte is always a complete character.
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  // Only the second byte has a narrowed range; later bytes just need the 10xxxxxx pattern.
  // Example: lead 0xE0 followed by 0x9F is refused, since E0 80..9F would only encode characters
  // below U+0800 in more bytes than needed.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // 0xC0 and 0xC1 fall to the refusal branch because they can only start overlong two-byte forms;
  // stray continuation bytes 0x80..0xBF and 0xF5..0xFF are refused there too.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // At the end of the view, the bytes seen so far are the maximal prefix. Example: "\xE2\x82" at
    // the end gives {2, false}.
    if (at + i >= bytes.size()) return {i, false};
    const std::uint8_t next = byte(at + i);
    const bool fits = i == 1 ? (next >= low && next <= high) : ((next & 0xC0) == 0x80);
    // The byte that does not fit is not taken, so it starts the next sequence. Example: "\xE2\x41"
    // gives {1, false}, then 'A'.
    if (!fits) return {i, false};
  }
  return {length, true};
}

// Decodes the well-formed sequence at `at` of the given length.
char32_t decode(std::string_view bytes, std::size_t at, std::size_t length) {
  // Casting through uint8_t first keeps a negative char from sign-extending into the high bits.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[i])); };
  switch (length) {
    case 1:
      return byte(at);
    case 2:
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return ((byte(at) & 0x1F) << 6) | (byte(at + 1) & 0x3F);
    case 3:
      return ((byte(at) & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F);
    default:
      return ((byte(at) & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) |
             ((byte(at + 2) & 0x3F) << 6) | (byte(at + 3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character ending just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // The shortest candidate start is tried first, and the first length that reads as one valid
  // character ending exactly at `end` decides. Example: a text ending in E3 80 80: lengths 1 and 2
  // start on continuation bytes and are ill-formed, so length 3 matches, decodes to U+3000, and 3
  // is returned.
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const std::size_t at = end - length;
    const Sequence sequence = sequence_at(text, at);
    // A valid sequence of another length, such as an ASCII byte found where a 2-byte character
    // would start, does not end at `end`, so the search goes on.
    if (sequence.valid && sequence.length == length) {
      return is_white_space(decode(text, at, length)) ? length : 0;
    }
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

std::string to_display(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, at);
    if (sequence.valid) {
      out.append(bytes.substr(at, sequence.length));
    } else {
      // One replacement per maximal ill-formed prefix, not one per byte: "\xF0\x9F" at the end
      // becomes a single U+FFFD.
      out += "\xEF\xBF\xBD";
    }
    at += sequence.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Sequence sequence = sequence_at(text, begin);
    // An ill-formed sequence also stops the front scan, so its bytes are kept.
    if (!sequence.valid || !is_white_space(decode(text, begin, sequence.length))) break;
    begin += sequence.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = white_space_before(text, end);
    // `end - length < begin` stops a character found from the back from reaching into bytes the
    // front scan has already passed.
    if (length == 0 || end - length < begin) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ombrix::text
