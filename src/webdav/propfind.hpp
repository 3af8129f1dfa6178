// The multistatus parser: turns the text of a PROPFIND answer into RemoteEntry records in one
// pass of an XML pull reader (libxml2's xmlTextReader, with no network access and no expansion of
// declared entities), or, for an answer read as it arrives, of libxml2's push parser
// (MultistatusStream). The functions are pure: safe from any thread; a MultistatusStream belongs
// to the one thread that feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::webdav {

// The body of every PROPFIND request: the five properties that RemoteEntry needs (218 bytes).
inline constexpr std::string_view PROPFIND_BODY =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:displayname/>\n"
    "    <D:resourcetype/>\n"
    "    <D:getcontentlength/>\n"
    "    <D:getlastmodified/>\n"
    "    <D:getetag/>\n"
    "  </D:prop>\n"
    "</D:propfind>";

// Parses a multistatus document (UTF-8 text, a leading byte-order mark allowed; any encoding that
// the XML declaration names is ignored, since the caller has already decoded the body). Entries
// come in the order of the document; a response without href is skipped; elements are matched by
// the part of their name after the first ":". A document that is not well-formed fails with
// Protocol carrying the XML reader's description.
//
// Paths are normalised (normalize_href_path), so two spellings of one item give one path.
//
// Trust: properties are taken from a propstat whose status is 200 (or that carries no status).
// A propstat answered 404 is a property the server does not have: its values stay absent. A
// listing in which the server could not say what an item is fails with Protocol "liste non fiable
// : ...": a propstat with any other status, a resourcetype under a status other than 200, or a
// response whose own status is not 200. Such a listing must not be read as "these items are
// gone".
Result<std::vector<RemoteEntry>> parse_multistatus(std::string_view text);

// The same parser over an answer given in pieces as they arrive: each entry goes to the sink as
// soon as its response element ends, so that only the entry being read is held, whatever the
// answer's length. Entries, paths, names and the trust rules are those of parse_multistatus. It
// is stricter about the document as a whole, since a caller reads it as a whole tree: the root
// element must be a multistatus, a document type declaration is refused, and the bytes must be
// UTF-8 (the declared encoding is ignored; no other is decoded).
class MultistatusStream {
 public:
  // Receives each entry; an error ends the parse and is returned by feed() or finish().
  using Sink = std::function<Status(RemoteEntry&&)>;

  explicit MultistatusStream(Sink sink);
  ~MultistatusStream();
  MultistatusStream(const MultistatusStream&) = delete;
  MultistatusStream& operator=(const MultistatusStream&) = delete;

  // Parses the next piece of the answer. Fails with Protocol for a document that is not
  // well-formed, not a multistatus or not trusted, or with the sink's error; the stream then
  // stays failed.
  Status feed(std::string_view bytes);
  // The end of the answer: Protocol unless a whole multistatus element was read.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP date in one of the three forms of HTTP/1.1 (IMF-fixdate "Sun, 06 Nov 1994 08:49:37
// GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT", asctime "Sun Nov  6 08:49:37 1994") as seconds
// since the Unix epoch. None for anything else, for a year outside 1970-9999, a field out of range
// or a weekday that does not match the date. Surrounding white space is ignored.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// getcontentlength: an optional "+" and decimal digits, as an unsigned 64-bit number; none for
// anything else (empty, a sign "-", another character, overflow).
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The normal form of a decoded href path, under which two spellings of one item compare equal:
// repeated "/" collapsed, "." segments removed, ".." segments resolved (never above "/"), every
// trailing "/" removed ("/" when nothing is left). Percent-encoding is undone before this, so its
// case or over-encoding of plain characters makes no difference either.
std::string normalize_href_path(std::string_view decoded);

// Removes the entries whose path equals the normal form of the requested path (every trailing "/"
// removed, "/" when nothing is left): what a listing of depth 1 or more does with the answer's
// entry for the folder itself. The other entries keep their order.
void remove_requested_entry(std::vector<RemoteEntry>& entries, std::string_view requested_path);

}  // namespace ombrix::webdav
