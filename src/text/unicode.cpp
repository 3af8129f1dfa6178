/*
 * Decodes UTF-8 one scalar at a time with scalar_at, which lower_case, sigma_ends_word and
 * first_chars all walk. lower_case maps each well-formed character through the C.UTF-8 locale's
 * towlower_l, expands U+0130 and picks the final or medial sigma from the letters around it;
 * ill-formed bytes are copied through unchanged. first_chars counts characters and keeps the byte
 * offset where the first max_chars end. When that locale cannot be created, only ASCII letters
 * change case.
 */
#include "text/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cwctype>

namespace ombrix::text {
namespace {

// The C.UTF-8 locale's character tables: glibc's Unicode case mappings, independent of the
// process's own locale. Built once.
locale_t unicode_locale() {
  // A function-local static, so newlocale runs once even with several threads; it may yield null
  // when C.UTF-8 is not installed, which every caller checks.
  static const locale_t locale =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t simple_lower(char32_t c) {
  // ASCII is mapped directly, with no locale lookup.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const locale_t locale = unicode_locale();
  if (locale == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

bool is_cased(char32_t c) {
  const locale_t locale = unicode_locale();
  // Without the locale only ASCII letters count as cased: OR-ing 0x20 turns 'A'..'Z' into
  // 'a'..'z', so one range test covers both cases.
  if (locale == static_cast<locale_t>(nullptr)) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  const auto wide = static_cast<wint_t>(c);
  return iswupper_l(wide, locale) != 0 || iswlower_l(wide, locale) != 0;
}

// The common case-ignorable characters: apostrophes, period, colon, middle dot, combining marks.
bool is_case_ignorable(char32_t c) {
  return c == U'\'' || c == U'.' || c == U':' || c == U'^' || c == U'`' || c == 0xB7 ||
         c == 0x2018 || c == 0x2019 || (c >= 0x300 && c <= 0x36F);
}

// Expects a scalar no greater than 0x10FFFF. Example: U+00E9 gives 0xC0|3 = 0xC3 and 0x80|0x29 =
// 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Whether the capital sigma at `at` ends a word: a cased letter before it and none after it,
// skipping case-ignorable characters on both sides.
bool sigma_ends_word(std::string_view text, std::size_t at, std::size_t length) {
  bool cased_before = false;
  // The last character before the sigma that is not case-ignorable decides; an ill-formed sequence
  // resets the answer to not cased.
  for (std::size_t i = 0; i < at;) {
    const Scalar scalar = scalar_at(text, i);
    if (scalar.kind == Scalar::Kind::Valid && !is_case_ignorable(scalar.value)) {
      cased_before = is_cased(scalar.value);
    } else if (scalar.kind != Scalar::Kind::Valid) {
      cased_before = false;
    }
    i += scalar.length;
  }
  if (!cased_before) return false;
  // After the sigma, the first character that is not case-ignorable decides; the end of the text
  // or an ill-formed sequence counts as the end of a word.
  for (std::size_t i = at + length; i < text.size();) {
    const Scalar scalar = scalar_at(text, i);
    if (scalar.kind != Scalar::Kind::Valid) return true;
    if (!is_case_ignorable(scalar.value)) return !is_cased(scalar.value);
    i += scalar.length;
  }
  return true;
}

}  // namespace

Scalar scalar_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {Scalar::Kind::Valid, lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // Leads 0xC0, 0xC1 and 0xF5 to 0xFF, and bare continuation bytes, never start a character.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // Only the second byte's range narrows: E0 80 80 would be an overlong encoding of U+0000.
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {Scalar::Kind::Invalid, 0, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return {Scalar::Kind::Incomplete, 0, i};
    const std::uint8_t next = byte(at + i);
    const bool fits = i == 1 ? (next >= low && next <= high) : ((next & 0xC0) == 0x80);
    // The length covers the lead and the continuation bytes that fitted, so the byte that broke
    // the sequence is decoded afresh as the next character.
    if (!fits) return {Scalar::Kind::Invalid, 0, i};
    // Example: C3 A9 starts from value 3, then (3 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  return {Scalar::Kind::Valid, value, length};
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Scalar scalar = scalar_at(text, at);
    if (scalar.kind != Scalar::Kind::Valid) {
      out.append(text.substr(at, scalar.length));
    } else if (scalar.value == 0x130) {
      out += "i\xCC\x87";  // i, combining dot above
    } else if (scalar.value == 0x3A3) {
      append_utf8(out, sigma_ends_word(text, at, scalar.length) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(scalar.value));
    }
    at += scalar.length;
  }
  return out;
}

std::optional<CharPrefix> first_chars(std::string_view bytes, std::size_t max_chars, bool at_end) {
  std::size_t count = 0;
  std::size_t cut = bytes.size();  // end of the first max_chars characters
  for (std::size_t at = 0; at < bytes.size();) {
    const Scalar scalar = scalar_at(bytes, at);
    if (scalar.kind == Scalar::Kind::Invalid) return std::nullopt;
    if (scalar.kind == Scalar::Kind::Incomplete) {
      if (at_end) return std::nullopt;
      // A character cut off by the end of the bytes is dropped when it would still fall within the
      // first max_chars.
      if (count <= max_chars) cut = std::min(cut, at);
      break;
    }
    // Example with max_chars 2 and "abc": at 'c' the count is 2, so the cut is byte 2, the count
    // ends at 3 and the result is "ab", truncated.
    if (count == max_chars) cut = at;
    ++count;
    at += scalar.length;
  }
  CharPrefix prefix;
  // A text that is not whole is always reported as truncated.
  prefix.truncated = count > max_chars || !at_end;
  prefix.text.assign(bytes.substr(0, cut));
  return prefix;
}

}  // namespace ombrix::text
