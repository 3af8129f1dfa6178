/*
 * Turns server bytes into valid UTF-8. decode_text chooses a character set from a byte-order mark,
 * then from the Content-Type charset parameter, and hands other sets to convert, which runs iconv
 * and puts U+FFFD where input cannot be decoded. Everything else goes to to_valid_utf8, which
 * keeps well-formed UTF-8 and replaces each broken sequence.
 */
#include "webdav/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ombrix::webdav {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Width of the code unit that a decoding error skips: a lone UTF-16 surrogate is one two-byte
// unit, anything else is skipped byte by byte.
std::size_t unit_width(std::string_view name) {
  if (name.size() >= 6 && equals_ignoring_case(name.substr(0, 6), "utf-16")) return 2;
  if (name.size() >= 6 && equals_ignoring_case(name.substr(0, 6), "utf-32")) return 4;
  return 1;
}

// Converts with iconv; none when iconv does not know the set.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  // Names with "/" or "," would pass conversion flags ("//IGNORE") to glibc rather than name a set.
  if (charset.find_first_of("/,") != std::string::npos) return std::nullopt;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const std::size_t width = unit_width(charset);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written.
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dest = buffer;
    std::size_t dest_left = sizeof buffer;
    // iconv advances in, in_left and dest past what it handled, so the written output is appended
    // whatever the result. errno is saved first because append may change it.
    const std::size_t done = iconv(cd, &in, &in_left, &dest, &dest_left);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(dest - buffer));
    if (done != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the 4096-byte buffer filled; it has just been emptied into out, so
    // conversion goes on.
    if (error == E2BIG) continue;
    if (error == EILSEQ) {
      out += kReplacement;
      // Steps past one code unit at the undecodable spot, never beyond the end of the input.
      const std::size_t skip = std::min(width, in_left);
      in += skip;
      in_left -= skip;
      continue;
    }
    // EINVAL: an incomplete sequence at the end of the input.
    out += kReplacement;
    // Stops with one replacement for the truncated tail.
    break;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the byte after the lead
    // C0, C1 and F5 to FF never start a valid sequence, so they and bare continuation bytes reach
    // the else branch as one U+FFFD each.
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      // After E0 the next byte must be at least A0, which excludes overlong forms; after ED it
      // must be at most 9F, which excludes surrogates.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      // After F0 the next byte must be at least 90, which excludes overlong forms; after F4 it
      // must be at most 8F, which excludes anything above U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; the maximal valid prefix becomes one U+FFFD and the
    // byte that broke the sequence is looked at again as a new lead.
    std::size_t j = i + 1;
    std::size_t taken = 0;
    while (taken < needed && j < n) {
      const unsigned char c = at(j);
      const unsigned char lo = taken == 0 ? low : 0x80;
      const unsigned char hi = taken == 0 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++j;
      ++taken;
    }
    // For example, E2 82 41 takes E2 82, fails on 41, writes one U+FFFD, then copies 41 as "A". A
    // sequence cut short by the end of input also gives one U+FFFD.
    if (taken == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

bool is_utf8_name(std::string_view name) {
  return equals_ignoring_case(name, "utf-8") || equals_ignoring_case(name, "utf8");
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  // The first parameter named charset, in any case, decides: text/html; Charset="ISO-8859-1" gives
  // ISO-8859-1, and an empty value gives none without looking further.
  while (pos != std::string_view::npos) {
    const std::size_t next = content_type.find(';', pos + 1);
    std::string_view parameter = content_type.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    const std::size_t eq = parameter.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ignoring_case(trim(parameter.substr(0, eq)), "charset")) continue;
    std::string_view value = trim(parameter.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  // A UTF-16 mark whose conversion fails falls through with the mark still in the bytes.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return to_valid_utf8(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFF\xFE") {
    if (auto text = convert(bytes.substr(2), "UTF-16LE")) return *std::move(text);
  }
  if (bytes.substr(0, 2) == "\xFE\xFF") {
    if (auto text = convert(bytes.substr(2), "UTF-16BE")) return *std::move(text);
  }
  const std::optional<std::string> charset = charset_parameter(content_type);
  // UTF-8 names skip iconv, and an unknown set makes convert return none; both end in
  // to_valid_utf8.
  if (charset && !is_utf8_name(*charset)) {
    if (auto text = convert(bytes, *charset)) return *std::move(text);
  }
  return to_valid_utf8(bytes);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte the cut moves back to
  // its lead byte. So C3 A9 cut to one byte gives empty text.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace ombrix::webdav
