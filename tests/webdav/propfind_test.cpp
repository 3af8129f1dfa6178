// The multistatus parser, from small answers kept beside this test.
#include "webdav/propfind.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace ombrix::webdav {
namespace {

using ::ombrix::testing::read_file;

// Reads a fixture from the source tree; an empty text counts as a missing file and adds a
// non-fatal failure, but the empty string is still returned, and parse_multistatus refuses it as a
// protocol error (see the "" case below).
std::string fixture(const std::string& name) {
  const std::string text =
      read_file(std::filesystem::path(OMBRIX_SOURCE_DIR) / "tests/webdav/fixtures/propfind" / name);
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  return text;
}

// On a parse error it records the diagnostic as a non-fatal failure and returns an empty list, so
// the test goes on and its comparison against the expected entries fails instead of reading an
// error as a value.
std::vector<RemoteEntry> parse_fixture(const std::string& name) {
  auto entries = parse_multistatus(fixture(name));
  EXPECT_TRUE(entries) << name << ": " << entries.error().diagnostic();
  return entries ? *entries : std::vector<RemoteEntry>{};
}

// Builds the expected entry for a file: the folder flag is false and no entity tag is expected, so
// only the size and modification time vary from case to case.
RemoteEntry file(std::string path, std::string name, std::optional<std::uint64_t> size,
                 std::optional<std::int64_t> modified = std::nullopt) {
  return RemoteEntry{std::move(path), std::move(name), false, size, modified, std::nullopt};
}

// Expected entry for a folder: size is always empty, matching the parser's rule that a folder
// never carries a size.
RemoteEntry folder(std::string path, std::string name,
                   std::optional<std::int64_t> modified = std::nullopt) {
  return RemoteEntry{std::move(path), std::move(name), true, std::nullopt, modified, std::nullopt};
}

TEST(PropfindBody, IsTheTenLinesOf214Bytes) {
  // 214 is the exact byte count of PROPFIND_BODY, so changing even its indentation or line breaks
  // means updating this number and the line check below.
  EXPECT_EQ(PROPFIND_BODY.size(), 214u);
  EXPECT_EQ(PROPFIND_BODY.back(), '>');
  EXPECT_NE(PROPFIND_BODY.find("\n    <D:getlastmodified/>\n    <D:getetag/>\n  </D:prop>\n"),
            std::string::npos);
  // It is itself a document the parser accepts (no response in it).
  auto entries = parse_multistatus(PROPFIND_BODY);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

// The requested folder itself comes first and is kept by parse_multistatus; dropping it is
// remove_requested_entry's job, tested further down. 784111777 is the Unix time that ParseHttpDate
// checks for "Sun, 06 Nov 1994 08:49:37 GMT".
TEST(ParseMultistatus, ApacheDepthOneAnswer) {
  const auto entries = parse_fixture("apache_depth1.xml");
  const std::vector<RemoteEntry> expected = {
      folder("/Famille", "Famille", 784111777),
      file("/Famille/Relevé mai.pdf", "Relevé mai.pdf", 48213, 1715679000),
      folder("/Famille/Photos", "Photos", 1715767200),
  };
  EXPECT_EQ(entries, expected);
}

// Elements are matched by their local name, so the same properties are read whatever prefix (or
// none) the server binds to the DAV: namespace.
TEST(ParseMultistatus, RecognisesElementsWhateverTheirPrefix) {
  const auto entries = parse_fixture("prefixes.xml");
  const std::vector<RemoteEntry> expected = {
      file("/a.txt", "a.txt", 1),
      file("/b.txt", "b.txt", 2, 784111777),
      // x: is never declared: the document stays well-formed for the reader and the prefix is
      // simply dropped.
      file("/c.txt", "c.txt", 3),
  };
  EXPECT_EQ(entries, expected);
}

// An empty, self-closing or blank displayname falls back to the last segment of the decoded path,
// so every entry but the root has a non-empty name.
TEST(ParseMultistatus, NamesComeFromDisplayNameOrThePath) {
  const auto entries = parse_fixture("displayname.xml");
  const std::vector<RemoteEntry> expected = {
      file("/Famille/empty-element.txt", "empty-element.txt", std::nullopt),
      file("/Famille/empty-tag.txt", "empty-tag.txt", std::nullopt),
      file("/Famille/blank.txt", "blank.txt", std::nullopt),
      // Text is trimmed at both ends; references are replaced.
      file("/Famille/f1.txt", "Fichier & «été»", std::nullopt),
      file("/Famille/Relevé mai.pdf", "Relevé mai.pdf", std::nullopt),
      // The response without href is dropped; the root has an empty name.
      file("/", "", std::nullopt),
  };
  EXPECT_EQ(entries, expected);
}

// A collection element outside resourcetype does not make a folder, and a resourcetype holding
// something else leaves the entry a file with its size.
TEST(ParseMultistatus, CollectionCountsOnlyInsideResourceType) {
  const auto entries = parse_fixture("collection.xml");
  const std::vector<RemoteEntry> expected = {
      // A folder never has a size, even when the server sends one.
      folder("/empty-collection", "empty-collection"),
      folder("/open-close-collection", "open-close-collection"),
      file("/outside.txt", "outside.txt", 12),
      file("/other-type.txt", "other-type.txt", 7),
  };
  EXPECT_EQ(entries, expected);
}

// Entries keep document order, so cases[i] is paired with entries[i] by index; the path check
// catches a reordering before the dates are compared.
TEST(ParseMultistatus, LastModifiedInTheThreeFormsOnly) {
  const auto entries = parse_fixture("dates.xml");
  ASSERT_EQ(entries.size(), 6u);
  const struct {
    const char* path;
    std::optional<std::int64_t> modified;
  } cases[] = {
      {"/imf", 784111777},     {"/rfc850", 784111777},
      {"/asctime", 784111777}, {"/wrong-weekday", std::nullopt},
      {"/iso", std::nullopt},  {"/none", std::nullopt},
  };
  // Only the IMF, RFC 850 and asctime forms give a time; a wrong weekday, an ISO 8601 text or a
  // missing element all leave last_modified empty.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(entries[i].path, cases[i].path);
    EXPECT_EQ(entries[i].last_modified, cases[i].modified);
  }
}

// The scheme and authority of a full URL are dropped, so a full-URL href and a plain path to one
// item give equal entries, and a bare origin becomes the root with an empty name.
TEST(ParseMultistatus, FullUrlHrefsKeepTheirPath) {
  const auto entries = parse_fixture("full_url.xml");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].path, "/Famille/a.pdf");
  EXPECT_EQ(entries[0], entries[1]);
  EXPECT_EQ(entries[2].path, "/");
  EXPECT_EQ(entries[2].name, "");
  // Everything from the first "/" on is the path, query included.
  EXPECT_EQ(entries[3].path, "/Famille/sub/?x=1");
}

// An empty root, self-closing or holding only whitespace, is a valid answer with no entries,
// unlike an empty text, which is a protocol error below.
TEST(ParseMultistatus, EmptyMultistatusGivesNoEntries) {
  const auto entries = parse_multistatus(fixture("empty.xml"));
  ASSERT_TRUE(entries) << entries.error().diagnostic();
  EXPECT_TRUE(entries->empty());
  const auto open_close = parse_multistatus("<D:multistatus xmlns:D=\"DAV:\">\n</D:multistatus>");
  ASSERT_TRUE(open_close);
  EXPECT_TRUE(open_close->empty());
}

// Fixtures must also carry a non-empty error text; the inline texts check only the kind: no root,
// an unclosed root, a mismatched end tag, and two roots.
TEST(ParseMultistatus, MalformedDocumentsAreProtocolErrors) {
  for (const char* name :
       {"malformed_mismatch.xml", "malformed_unclosed.xml", "malformed_entity.xml"}) {
    SCOPED_TRACE(name);
    const auto entries = parse_multistatus(fixture(name));
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind(), ErrorKind::Protocol);
    EXPECT_FALSE(entries.error().text().empty());
  }
  for (const char* text : {"", "not xml", "<a>", "<a></b>", "<a/><b/>"}) {
    SCOPED_TRACE(text);
    const auto entries = parse_multistatus(text);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind(), ErrorKind::Protocol);
  }
}

// The error text names the element whose end tag does not match, here propstat.
TEST(ParseMultistatus, MismatchedEndTagNamesTheProblem) {
  const auto entries = parse_multistatus(fixture("malformed_mismatch.xml"));
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().text().find("propstat"), std::string::npos) << entries.error().text();
}

TEST(ParseMultistatus, DeclaredEntitiesAreNeitherExpandedNorLoaded) {
  // An external entity is never read and an internal one never expanded: only the text around the
  // references is kept.
  const auto entries = parse_multistatus(fixture("external_entity.xml"));
  ASSERT_TRUE(entries) << entries.error().diagnostic();
  const std::vector<RemoteEntry> expected = {file("/external", "a", std::nullopt),
                                             file("/internal", "b", std::nullopt)};
  EXPECT_EQ(*entries, expected);
  // Nested entities (a "billion laughs" document) are refused, not expanded.
  const auto laughs = parse_multistatus(fixture("entities.xml"));
  // Refused as a protocol error rather than expanded, so nested entities cannot grow the parsed
  // text without bound.
  ASSERT_FALSE(laughs);
  EXPECT_EQ(laughs.error().kind(), ErrorKind::Protocol);
}

// Byte-order mark, declaration, comment before the root, instruction inside a response, CDATA and
// a comment inside the number are all passed over: the CDATA text is dropped, so the displayname
// is empty and the name falls back to "a", and "12" still parses as the size.
TEST(ParseMultistatus, CdataCommentsAndInstructionsAreSkipped) {
  const auto entries = parse_multistatus(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/a</D:href><?pi x?>"
      "<D:displayname><![CDATA[cdata]]></D:displayname>"
      "<D:getcontentlength><!-- n -->12</D:getcontentlength></D:response></D:multistatus>");
  ASSERT_TRUE(entries) << entries.error().diagnostic();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0], file("/a", "a", 12));
}

TEST(ParseMultistatus, LaterTextReplacesEarlierAndOpenRecordsAreDropped) {
  // Two responses for one path are both kept; a response inside a response restarts the record.
  const auto entries = parse_multistatus(
      "<multistatus>"
      "<response><href>/dup</href><getcontentlength>1</getcontentlength></response>"
      "<response><href>/dup</href><getcontentlength>1</getcontentlength>"
      "<getcontentlength>oops</getcontentlength></response>"
      "<response><href>/lost</href><response><href>/kept</href></response></response>"
      "</multistatus>");
  ASSERT_TRUE(entries) << entries.error().diagnostic();
  // In the second /dup the unparsable "oops" replaces the earlier "1" and leaves no size; /lost is
  // dropped when the inner response opens, and the inner /kept is closed and kept.
  const std::vector<RemoteEntry> expected = {file("/dup", "dup", 1),
                                             file("/dup", "dup", std::nullopt),
                                             file("/kept", "kept", std::nullopt)};
  EXPECT_EQ(*entries, expected);
}

TEST(ParseMultistatus, DeclaredEncodingIsIgnoredForDecodedText) {
  // The body was decoded from Latin-1 before parsing: the declaration must not decode it again.
  const auto entries = parse_multistatus(
      "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><multistatus><response><href>/a</href>"
      "<displayname>Relevé</displayname></response></multistatus>");
  ASSERT_TRUE(entries) << entries.error().diagnostic();
  ASSERT_EQ(entries->size(), 1u);
  // The é reaches the entry unchanged, showing the declared iso-8859-1 was not applied a second
  // time.
  EXPECT_EQ((*entries)[0].name, "Relevé");
}

// Results are seconds since 1970 in UTC. A two-digit RFC 850 year maps 99 to 1999 (946684799) and
// 00 to 2000 (946684800); outer whitespace is trimmed, but any other trailing text, a single-digit
// IMF day or a time field out of range gives no value, while asctime accepts a space-padded day.
TEST(ParseHttpDate, FormsRangesAndWeekdays) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\n", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // wrong weekday
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},  // not GMT
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // names are case-sensitive
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},  // before 1970
      {"Fri, 29 Feb 2023 00:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\xC2\xA0", std::nullopt},  // not ASCII
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_http_date(c.text), c.seconds);
  }
}

// The whole uint64 range is accepted: 18446744073709551615 is 2^64-1, and one more overflows and
// is refused rather than wrapping. Outer spaces are trimmed, an inner space or sign-only text is
// refused, and hexadecimal is not read.
TEST(ParseContentLength, DigitsWithOptionalPlus) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"0", 0},
      {"48213", 48213},
      {"+7", 7},
      {" 12 ", 12},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_content_length(c.text), c.size);
  }
}

// The requested path matches its entry whatever trailing slashes it carries, and only that entry
// is removed; the children keep their order.
TEST(RemoveRequestedEntry, DropsTheFolderItselfWhateverItsSlashes) {
  for (const char* requested : {"/Famille", "/Famille/", "/Famille//"}) {
    SCOPED_TRACE(requested);
    std::vector<RemoteEntry> entries = {folder("/Famille", "Famille"), file("/Famille/a", "a", 1),
                                        file("/Famille/b", "b", 2)};
    remove_requested_entry(entries, requested);
    const std::vector<RemoteEntry> expected = {file("/Famille/a", "a", 1),
                                               file("/Famille/b", "b", 2)};
    EXPECT_EQ(entries, expected);
  }
  // For the root, "/" matches the entry "/" itself, leaving only the child folder.
  std::vector<RemoteEntry> root = {folder("/", ""), folder("/Famille", "Famille")};
  remove_requested_entry(root, "/");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].path, "/Famille");
}

// ordered_json keeps keys in insertion order, so the dump is compared as an exact string; an empty
// size or time becomes null, and the entity tag is not part of the JSON.
TEST(RemoteEntryJson, KeysInOrderWithNulls) {
  const nlohmann::ordered_json with_values = file("/a b", "a b", 3, 784111777);
  EXPECT_EQ(with_values.dump(),
            R"({"path":"/a b","name":"a b","isDir":false,"size":3,"lastModified":784111777})");
  const nlohmann::ordered_json folder_json = folder("/F", "F");
  EXPECT_EQ(folder_json.dump(),
            R"({"path":"/F","name":"F","isDir":true,"size":null,"lastModified":null})");
}

// Every spelling of one item gives one path: repeated slashes, "." and ".." segments, and
// percent-encoding in either case or of characters that need none.
TEST(ParseMultistatus, SpellingsOfOneItemGiveOnePath) {
  // All nine spellings, with doubled slashes, dot segments, percent-encoded letters, dot or slash,
  // or a full URL, must reduce to the one path /Zone/dup.txt and name dup.txt.
  const char* const hrefs[] = {
      "/Zone/dup.txt",      "/Zone//dup.txt",  "//Zone/./dup.txt",         "/Zone/x/../dup.txt",
      "/Zone/%64up.txt",    "/Zone%2Fdup.txt", "http://h:1/Zone//dup.txt", "/Zone/dup%2etxt",
      "/Zone/././/dup.txt",
  };
  for (const char* href : hrefs) {
    SCOPED_TRACE(href);
    auto entries = parse_multistatus(std::string("<multistatus><response><href>") + href +
                                     "</href></response></multistatus>");
    ASSERT_TRUE(entries) << entries.error().diagnostic();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].path, "/Zone/dup.txt");
    EXPECT_EQ((*entries)[0].name, "dup.txt");
  }
  // normalize_href_path drops a trailing slash except on the root, stops ".." at the root, leaves
  // "..b" as an ordinary segment, adds a leading slash to a relative path, and keeps non-ASCII
  // text as is.
  const struct {
    const char* decoded;
    const char* normal;
  } cases[] = {{"/", "/"},       {"//", "/"},          {"/a/", "/a"},
               {"/../a", "/a"},  {"/a/b/..", "/a"},    {"/a/./b/", "/a/b"},
               {"a//b", "/a/b"}, {"/a/..b", "/a/..b"}, {"/Relevé mai.pdf", "/Relevé mai.pdf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoded);
    EXPECT_EQ(normalize_href_path(c.decoded), c.normal);
  }
}

// The tag is kept as written, weak prefix and quotes included, with &quot; references replaced; no
// getetag gives an empty tag. same_etag ignores the W/ prefix but still compares the opaque part.
TEST(ParseMultistatus, KeepsTheEntityTagAsWritten) {
  auto entries = parse_multistatus(
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href><D:propstat><D:prop>"
      "<lp1:getetag xmlns:lp1=\"DAV:\">W/\"5-662a7e3effacd\"</lp1:getetag></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response><D:response>"
      "<D:href>/b</D:href><D:propstat><D:prop><D:getetag>&quot;2f-1&quot;</D:getetag></D:prop>"
      "</D:propstat></D:response><D:response><D:href>/c</D:href></D:response></D:multistatus>");
  ASSERT_TRUE(entries) << entries.error().diagnostic();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].etag, "W/\"5-662a7e3effacd\"");
  EXPECT_EQ((*entries)[1].etag, "\"2f-1\"");
  EXPECT_EQ((*entries)[2].etag, std::nullopt);
  EXPECT_TRUE(is_weak_etag(*(*entries)[0].etag));
  EXPECT_TRUE(same_etag("W/\"5-1\"", "\"5-1\""));
  EXPECT_FALSE(same_etag("W/\"5-1\"", "\"5-2\""));
}

// ---- MultistatusStream ------------------------------------------------------------------------

// The entries a stream gives for a text fed in pieces of `piece` bytes (0: in one piece), or the
// stream's error.
Result<std::vector<RemoteEntry>> stream(std::string_view text, std::size_t piece) {
  // Each entry is appended as the sink receives it; the returned list is only meaningful when
  // every feed and finish succeeded.
  std::vector<RemoteEntry> entries;
  MultistatusStream parser([&entries](RemoteEntry&& entry) -> Status {
    entries.push_back(std::move(entry));
    return ok();
  });
  // A piece of 0 means the whole text at once; the floor of 1 keeps the loop's step from being 0.
  if (piece == 0) piece = std::max<std::size_t>(text.size(), 1);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    // OMBRIX_TRY returns the first error, so later pieces are not fed after a failure; finish is
    // still needed for a text that stops before the root closes.
    OMBRIX_TRY(parser.feed(text.substr(at, piece)));
  }
  OMBRIX_TRY(parser.finish());
  return entries;
}

// Each document is parsed whole, then streamed in pieces of 0, 1, 7 and 256 bytes; 1-byte pieces
// split every tag, reference and multi-byte character, and all must give the same entries as the
// whole-text parser.
TEST(MultistatusStream, GivesWhatTheWholeTextParserGivesInPiecesOfAnySize) {
  std::vector<std::pair<std::string, std::string>> documents;
  for (const char* name : {"apache_depth1.xml", "prefixes.xml", "displayname.xml", "collection.xml",
                           "dates.xml", "full_url.xml", "empty.xml"})
    documents.emplace_back(name, fixture(name));
  documents.emplace_back(
      "CDATA, comments, instructions, references and a byte-order mark",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/a%20b/Relev&#233; &amp; co</D:href><?pi x?>"
      "<D:displayname><![CDATA[cdata]]></D:displayname>"
      "<D:getcontentlength><!-- n -->12</D:getcontentlength></D:response>"
      "<D:response><D:href>/c</D:href><D:getcontentlength>1</D:getcontentlength>"
      "<D:getcontentlength>oops</D:getcontentlength></D:response>"
      "<D:response><D:href>/lost</D:href><D:response><D:href>/kept</D:href></D:response>"
      "</D:response></D:multistatus>");
  for (const auto& [name, text] : documents) {
    SCOPED_TRACE(name);
    const auto whole = parse_multistatus(text);
    ASSERT_TRUE(whole) << whole.error().diagnostic();
    for (const std::size_t piece : {0u, 1u, 7u, 256u}) {
      SCOPED_TRACE(piece);
      const auto streamed = stream(text, piece);
      ASSERT_TRUE(streamed) << streamed.error().diagnostic();
      EXPECT_EQ(*streamed, *whole);
    }
  }
}

// The stream is stricter than parse_multistatus: it also refuses a document type, which the
// whole-text parser accepts, and a response that carries a 403 status; each case must fail with a
// protocol error both whole and in 3-byte pieces.
TEST(MultistatusStream, RefusesWhatIsNotOneWholeTrustedMultistatus) {
  const std::string response =
      "<D:response><D:href>/Z/a</D:href><D:propstat><D:prop><D:getcontentlength>1"
      "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response>";
  const std::string whole = "<D:multistatus xmlns:D=\"DAV:\">" + response + "</D:multistatus>";
  // The uncut document streams without error, so each refusal below comes from its own change to
  // it.
  ASSERT_TRUE(stream(whole, 5));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty answer", ""},
      {"cut inside a response", whole.substr(0, whole.size() / 2)},
      {"cut before the end of the root", whole.substr(0, whole.size() - 3)},
      {"another root element", "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>"},
      {"an HTML page", "<html><body>403 Forbidden</body></html>"},
      {"two roots", whole + whole},
      {"a document type", "<!DOCTYPE m [<!ENTITY a \"x\">]>" + whole},
      {"not UTF-8",
       "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/Z/\xE9</D:href>"
       "</D:response></D:multistatus>"},
      {"mismatched end tag", "<D:multistatus xmlns:D=\"DAV:\">" + response + "</D:response>"},
      {"a response the server could not list",
       "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/Z/b</D:href>"
       "<D:status>HTTP/1.1 403 Forbidden</D:status></D:response></D:multistatus>"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    for (const std::size_t piece : {0u, 3u}) {
      const auto streamed = stream(text, piece);
      ASSERT_FALSE(streamed) << piece;
      EXPECT_EQ(streamed.error().kind(), ErrorKind::Protocol) << streamed.error().diagnostic();
    }
  }
}

// Each entry is handed to the sink as soon as its response closes, even while the next one is
// still partial; a sink error comes back from feed with the sink's own kind rather than Protocol.
TEST(MultistatusStream, HandsEachEntryOverAsItsResponseEndsAndStopsOnTheSinksError) {
  std::vector<std::string> seen;
  MultistatusStream parser([&seen](RemoteEntry&& entry) -> Status {
    seen.push_back(entry.path);
    if (entry.path == "/stop") return AppError::other("assez");
    return ok();
  });
  ASSERT_TRUE(parser.feed("<multistatus><response><href>/a</href></response><resp"));
  EXPECT_EQ(seen, std::vector<std::string>{"/a"}) << "the first entry is out before the rest";
  const Status stopped = parser.feed("onse><href>/stop</href></response><response><href>/b");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Other);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/stop"}));
  // The stream stays failed.
  EXPECT_FALSE(parser.feed("</href></response></multistatus>"));
  EXPECT_FALSE(parser.finish());
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace ombrix::webdav
