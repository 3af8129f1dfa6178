// Drive path encoding and decoding, body decoding by character set, and the status table.
#include <gtest/gtest.h>

#include <string>

#include "webdav/charset.hpp"
#include "webdav/drive_path.hpp"
#include "webdav/print_error.hpp"
#include "webdav/status.hpp"

namespace ombrix::webdav {
namespace {

// Checks all 256 byte values. Control bytes, DEL and everything above, and the listed characters
// must be encoded. Every other byte must appear in the passing list, so the two lists together
// cover the whole range.
TEST(DrivePathEncodeSet, ExactlyTheListedBytes) {
  const std::string passing =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$&'()*+,-./:;=@_~";
  const std::string encoded = " \"#%<>?[\\]^`{|}";
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const bool expected =
        byte <= 0x1F || byte >= 0x7F || encoded.find(static_cast<char>(byte)) != std::string::npos;
    EXPECT_EQ(DRIVE_PATH_ENCODE_SET(static_cast<unsigned char>(byte)), expected);
    if (!expected) {
      EXPECT_NE(passing.find(static_cast<char>(byte)), std::string::npos);
    }
  }
}

// Only bytes of the encode set are escaped, each as uppercase %XX of its UTF-8 byte. '/'
// separators, empty segments and a leading or trailing slash pass unchanged. '%' itself is escaped
// so it can't later be read as the start of an escape.
TEST(EncodeDrivePath, SegmentBySegment) {
  const struct {
    const char* path;
    const char* encoded;
  } cases[] = {
      {"/", "/"},
      {"", ""},
      {"/Famille/Relevé mai.pdf", "/Famille/Relev%C3%A9%20mai.pdf"},
      {"Famille/x", "Famille/x"},
      {"/a//b/", "/a//b/"},
      {"/#1 ?q=%", "/%231%20%3Fq=%25"},
      {"/[x]{y}|^`\\\"<>", "/%5Bx%5D%7By%7D%7C%5E%60%5C%22%3C%3E"},
      {"/tab\there\x7f", "/tab%09here%7F"},
      {"/!$&'()*+,-.:;=@_~", "/!$&'()*+,-.:;=@_~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(encode_drive_path(c.path), c.encoded);
  }
}

// Lowercase hex is accepted. A '%' not followed by two hex digits stays as written. Decoded bytes
// that aren't valid UTF-8 become replacement characters, and an encoded '/' decodes to a plain
// slash.
TEST(PercentDecode, DecodesValidEscapesAndRepairsUtf8) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"/Famille/Relev%C3%A9%20mai.pdf", "/Famille/Relevé mai.pdf"},
      {"/Famille/Relev%c3%a9%20mai.pdf", "/Famille/Relevé mai.pdf"},
      {"/100%", "/100%"},
      {"/%zz%4", "/%zz%4"},
      {"/%E9t%E9", "/\xEF\xBF\xBDt\xEF\xBF\xBD"},  // Latin-1 bytes are not UTF-8
      {"/%2F", "//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.decoded);
  }
}

// Only trailing slashes are removed. An empty or all-slash path becomes the root, and inner
// doubled slashes stay.
TEST(NormalizeDrivePath, RemovesTrailingSlashes) {
  EXPECT_EQ(normalize_drive_path("/Famille/"), "/Famille");
  EXPECT_EQ(normalize_drive_path("/Famille//"), "/Famille");
  EXPECT_EQ(normalize_drive_path("/"), "/");
  EXPECT_EQ(normalize_drive_path("///"), "/");
  EXPECT_EQ(normalize_drive_path(""), "/");
  EXPECT_EQ(normalize_drive_path("/a//b"), "/a//b");
}

// A truncated prefix of a valid sequence is replaced as one unit, while bytes that can't continue
// a valid sequence are each replaced on their own. This gives two replacements for the overlong
// case and three for the surrogate. A NUL is valid UTF-8 and is kept; its case is built with an
// explicit length so the NUL isn't taken as the string's end.
TEST(ToValidUtf8, ReplacesEachMaximalInvalidSequence) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "été"},
      {"\xF0\x9F\x93\x84", "\xF0\x9F\x93\x84"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // the breaking byte is kept
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.text);
  }
}

// The parameter name matches in any case. Quotes and spaces around '=' and the value are removed,
// and the parameter may follow others. An empty value counts as absent.
TEST(CharsetParameter, ReadsTheParameter) {
  EXPECT_EQ(charset_parameter("application/xml; charset=utf-8"), "utf-8");
  EXPECT_EQ(charset_parameter("text/xml;CharSet=\"ISO-8859-1\""), "ISO-8859-1");
  EXPECT_EQ(charset_parameter("text/xml; q=1; charset = windows-1252 ; x=y"), "windows-1252");
  EXPECT_EQ(charset_parameter("text/xml"), std::nullopt);
  EXPECT_EQ(charset_parameter("text/xml; charset="), std::nullopt);
  EXPECT_EQ(charset_parameter(""), std::nullopt);
}

// A BOM takes precedence over the declared charset, and the charset over the UTF-8 default.
// Unknown charset names, or names carrying conversion flags, fall back to UTF-8 instead of
// failing. Undecodable input yields replacement characters.
TEST(DecodeText, ByBomThenCharsetThenUtf8) {
  const struct {
    const char* name;
    std::string bytes;
    const char* content_type;
    std::string text;
  } cases[] = {
      {"utf-8 default", "\xC3\xA9", "", "é"},
      {"latin-1", "Relev\xE9", "text/xml; charset=ISO-8859-1", "Relevé"},
      {"windows-1252", "\x80", "text/xml; charset=windows-1252", "€"},
      {"unknown set falls back to utf-8", "\xC3\xA9", "text/xml; charset=nonsense-42", "é"},
      {"conversion flags are not a set", "\xC3\xA9", "text/xml; charset=utf-8//IGNORE", "é"},
      {"utf-8 bom wins over charset", "\xEF\xBB\xBF\xC3\xA9", "text/xml; charset=ISO-8859-1", "é"},
      {"utf-16le bom",
       std::string("\xFF\xFE\xE9\x00"
                   "a\x00",
                   6),
       "", "éa"},
      {"utf-16be bom",
       std::string("\xFE\xFF\x00\xE9\x00"
                   "a",
                   6),
       "text/xml; charset=utf-8", "éa"},
      {"invalid utf-8", "a\xFF", "text/xml; charset=utf-8", "a\xEF\xBF\xBD"},
      {"undefined windows-1252 byte",
       "a\x81"
       "b",
       "text/xml; charset=windows-1252",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone surrogate in utf-16",
       std::string("\xFF\xFE\x00\xD8"
                   "a\x00",
                   6),
       "",
       "\xEF\xBF\xBD"
       "a"},
      {"truncated utf-16",
       std::string("\xFF\xFE"
                   "a\x00"
                   "b",
                   5),
       "", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text);
  }
}

// The cut keeps at most the given number of bytes, backing off to the start of any character that
// wouldn't fit whole, possibly down to an empty string.
TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  EXPECT_EQ(cut_at_char_boundary("abc", 10), "abc");
  EXPECT_EQ(cut_at_char_boundary("abc", 2), "ab");
  EXPECT_EQ(cut_at_char_boundary("aé", 2), "a");  // é is two bytes
  EXPECT_EQ(cut_at_char_boundary("aé", 3), "aé");
  EXPECT_EQ(cut_at_char_boundary("a\xF0\x9F\x93\x84", 4), "a");
  EXPECT_EQ(cut_at_char_boundary("\xF0\x9F\x93\x84", 3), "");
}

// Any 1xx or 2xx status is success. 3xx codes, redirects included, become http errors carrying the
// status. Some 4xx and 5xx codes have their own kinds, with 405 and 412 both mapping to
// already_exists, and the rest fall back to http(status).
TEST(StatusKind, EveryRowOfTheTable) {
  const struct {
    std::uint16_t status;
    std::optional<AppError> error;
  } cases[] = {
      {100, std::nullopt},
      {200, std::nullopt},
      {201, std::nullopt},
      {204, std::nullopt},
      {207, std::nullopt},
      {299, std::nullopt},
      {300, AppError::http(300)},
      {301, AppError::http(301)},
      {302, AppError::http(302)},
      {304, AppError::http(304)},
      {399, AppError::http(399)},
      {400, AppError::http(400)},
      {401, AppError::unauthorized()},
      {403, AppError::read_only()},
      {404, AppError::not_found()},
      {405, AppError::already_exists()},
      {409, AppError::missing_parent()},
      {410, AppError::http(410)},
      {412, AppError::already_exists()},
      {423, AppError::locked()},
      {500, AppError::http(500)},
      {503, AppError::http(503)},
      {507, AppError::quota_exceeded()},
      {599, AppError::http(599)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_kind(c.status), c.error);
  }
  EXPECT_EQ(AppError::http(302).message(), "Réponse inattendue du coffre (302).");
}

// A code without a standard phrase, such as 599, gives only the number.
TEST(StatusText, NumberAndStandardPhrase) {
  EXPECT_EQ(status_text(207), "207 Multi-Status");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(423), "423 Locked");
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace ombrix::webdav
