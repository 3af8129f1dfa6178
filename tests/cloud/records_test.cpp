// Strict decoding of the web API's records from JSON text, and their JSON form for the page.
#include <gtest/gtest.h>

#include "cloud/cloud_records.hpp"

namespace ombrix::cloud {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parsing with exceptions off yields a discarded value on bad text; that is flagged as a test
// failure, and decode still runs so its own error shows too.
template <class T>
tl::expected<T, std::string> decode_text(const char* text) {
  const Json json = Json::parse(text, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << text;
  return decode<T>(json);
}

// ordered_json keeps the insertion order of the records' JSON form, so the page text can be
// compared byte for byte.
template <class T>
std::string page_json(const T& value) {
  return Ordered(value).dump();
}

// A full link with a negative expiry and an unknown key, both read without error.
constexpr const char* kFullLink =
    R"({"id":"l1","url":"https://app/s/abc","createdAt":1700000000,"expiresAt":-5,)"
    R"("lastAccessAt":1700000100,"accessCount":3,"scope":"external","level":"download",)"
    R"("requireEmail":true,"hasPassword":false,"unknownKey":[1,2]})";

TEST(CloudRecords, ShareLinkFullAndMinimal) {
  auto full = decode_text<ShareLink>(kFullLink);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->created_at, 1700000000);
  EXPECT_EQ(full->expires_at, -5);
  EXPECT_EQ(full->access_count, 3);
  EXPECT_EQ(full->scope, LinkScope::External);
  EXPECT_EQ(full->level, LinkLevel::Download);
  // The output keeps every known field, including the negative expiry, and drops "unknownKey".
  EXPECT_EQ(page_json(*full),
            R"({"id":"l1","url":"https://app/s/abc","createdAt":1700000000,"expiresAt":-5,)"
            R"("lastAccessAt":1700000100,"accessCount":3,"scope":"external","level":"download",)"
            R"("requireEmail":true,"hasPassword":false})");

  // Optional timestamps missing or null: absent, passed on as null.
  auto minimal = decode_text<ShareLink>(
      R"({"hasPassword":true,"requireEmail":false,"level":"copy","scope":"internal",)"
      R"("accessCount":0,"url":"u","id":"l2","expiresAt":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->last_access_at, std::nullopt);
  EXPECT_EQ(page_json(*minimal),
            R"({"id":"l2","url":"u","createdAt":null,"expiresAt":null,"lastAccessAt":null,)"
            R"("accessCount":0,"scope":"internal","level":"copy","requireEmail":false,)"
            R"("hasPassword":true})");
}

// Each case fails with a message naming the field and its place in the array, such as "(links[0])"
// for the first link.
TEST(CloudRecords, UnreadableRecordsSayWhy) {
  const struct {
    const char* name;
    const char* text;
    const char* problem;
  } cases[] = {
      {"links without accessCount",
       R"({"links":[{"id":"l","url":"u","scope":"internal","level":"read","requireEmail":false,)"
       R"("hasPassword":false}]})",
       "champ « accessCount » manquant (links[0])"},
      {"level outside its list",
       R"({"links":[{"id":"l","url":"u","accessCount":1,"scope":"internal","level":"edit",)"
       R"("requireEmail":false,"hasPassword":false}]})",
       "champ « level » : valeur « edit » inattendue (links[0])"},
      {"scope outside its list",
       R"({"links":[{"id":"l","url":"u","accessCount":1,"scope":"public","level":"read",)"
       R"("requireEmail":false,"hasPassword":false}]})",
       "champ « scope » : valeur « public » inattendue (links[0])"},
      {"links not an array", R"({"links":{}})", "champ « links » : tableau attendu"},
      {"answer not an object", R"([1])", "objet JSON attendu"},
      {"accessCount as a float",
       R"({"links":[{"id":"l","url":"u","accessCount":1.5,"scope":"internal","level":"read",)"
       R"("requireEmail":false,"hasPassword":false}]})",
       "champ « accessCount » : entier attendu (links[0])"},
      {"required text null",
       R"({"links":[{"id":null,"url":"u","accessCount":1,"scope":"internal","level":"read",)"
       R"("requireEmail":false,"hasPassword":false}]})",
       "champ « id » : valeur non nulle attendue (links[0])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is decoded as a links answer, so the index refers to the "links" array.
    auto links = decode_text<Links>(c.text);
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error(), c.problem);
  }
}

// usedBytes accepts only unsigned integers; quotaBytes is optional and may be null, but usedBytes
// is required.
TEST(CloudRecords, NumbersKeepTheirSignAndRange) {
  const struct {
    const char* text;
    bool readable;
  } storage[] = {
      {R"({"usedBytes":0})", true},
      {R"({"usedBytes":18446744073709551615,"quotaBytes":null})", true},
      {R"({"usedBytes":-1})", false},
      {R"({"usedBytes":1.0})", false},
      {R"({"usedBytes":"12"})", false},
      {R"({"quotaBytes":12})", false},
      {R"({"usedBytes":1,"quotaBytes":-2})", false},
  };
  for (const auto& c : storage) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_text<Storage>(c.text).has_value(), c.readable);
  }
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit value, so createdAt refuses
  // it.
  auto too_big =
      decode_text<Device>(R"({"id":"d","current":true,"createdAt":9223372036854775808})");
  EXPECT_FALSE(too_big);
  // −2^63 fits exactly and comes back as INT64_MIN.
  auto most_negative =
      decode_text<Device>(R"({"id":"d","current":true,"createdAt":-9223372036854775808})");
  ASSERT_TRUE(most_negative) << most_negative.error();
  EXPECT_EQ(most_negative->created_at, INT64_MIN);
}

// Every answer record writes all of its fields in a fixed order, with null for any optional field
// that was absent.
TEST(CloudRecords, EveryAnswerRecordToThePage) {
  auto space = decode_text<SpaceInfo>(R"({"kind":"family","id":"s1"})");
  ASSERT_TRUE(space) << space.error();
  EXPECT_EQ(page_json(*space), R"({"id":"s1","kind":"family","name":null})");

  auto share = decode_text<NewShare>(R"({"filename":"a.pdf","url":"https://x/s/1"})");
  ASSERT_TRUE(share) << share.error();
  // The output order is url then filename, whatever order the input used.
  EXPECT_EQ(page_json(*share), R"({"url":"https://x/s/1","filename":"a.pdf"})");

  auto devices = decode_text<Devices>(
      R"({"devices":[{"id":"d1","label":"Portable","createdAt":1,"lastUsedAt":2,"revokedAt":null,)"
      R"("current":true},{"id":"d2","current":false}]})");
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(page_json(*devices),
            R"({"devices":[{"id":"d1","label":"Portable","createdAt":1,"lastUsedAt":2,)"
            R"("revokedAt":null,"current":true},{"id":"d2","label":null,"createdAt":null,)"
            R"("lastUsedAt":null,"revokedAt":null,"current":false}]})");

  auto storage = decode_text<Storage>(R"({"usedBytes":1024})");
  ASSERT_TRUE(storage) << storage.error();
  EXPECT_EQ(page_json(*storage), R"({"usedBytes":1024,"quotaBytes":null})");

  auto processing = decode_text<ProcessingList>(
      R"({"processing":[{"id":"p","name":"scan.pdf","bytes":10,"stage":"ocr","since":5}]})");
  ASSERT_TRUE(processing) << processing.error();
  EXPECT_EQ(page_json(*processing),
            R"({"processing":[{"id":"p","name":"scan.pdf","bytes":10,"stage":"ocr","since":5}]})");

  auto guides = decode_text<Guides>(
      R"({"guides":[{"slug":"a","title":"A","category":"c"},{"slug":"b","title":"B","subtitle":"s"}]})");
  ASSERT_TRUE(guides) << guides.error();
  EXPECT_EQ(page_json(*guides),
            R"({"guides":[{"slug":"a","title":"A","subtitle":null,"category":"c"},)"
            R"({"slug":"b","title":"B","subtitle":"s","category":null}]})");

  auto guide = decode_text<Guide>(R"({"slug":"a","title":"A","content":"# Texte"})");
  ASSERT_TRUE(guide) << guide.error();
  EXPECT_EQ(page_json(*guide), R"({"slug":"a","title":"A","subtitle":null,"content":"# Texte"})");
  // content is required for a single guide, while subtitle may be absent.
  EXPECT_FALSE(decode_text<Guide>(R"({"slug":"a","title":"A"})"));

  // revokeLink and revokeDevice accept any value.
  for (const char* any : {"{}", "true", "null", "[1]", "\"ok\""}) {
    SCOPED_TRACE(any);
    // decode<Json> accepts any well-formed value, which is what the revoke actions rely on.
    EXPECT_TRUE(decode_text<Json>(any));
  }
}

// Share options come from the page; share_request adds the action and path and always writes
// expiryDays and password, as null when the page gave nothing.
TEST(CloudRecords, ShareOptionsFromThePageAndTheShareBody) {
  auto options =
      decode_text<ShareOptions>(R"({"scope":"internal","level":"read","requireEmail":false})");
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(
      share_request("/Famille/a.pdf", *options),
      Json::parse(R"({"action":"share","path":"/Famille/a.pdf","scope":"internal",)"
                  R"("level":"read","expiryDays":null,"password":null,"requireEmail":false})"));

  auto with_all = decode_text<ShareOptions>(
      R"({"scope":"external","level":"download","requireEmail":true,"password":"","expiryDays":7})");
  ASSERT_TRUE(with_all) << with_all.error();
  const Json body = share_request("/b", *with_all);
  EXPECT_EQ(body["password"], "");  // an empty password stays a text
  EXPECT_EQ(body["expiryDays"], 7);
  EXPECT_EQ(body["scope"], "external");
  EXPECT_EQ(body["level"], "download");
  EXPECT_EQ(body["requireEmail"], true);

  // 4294967296 is 2^32, which expiryDays refuses as out of range.
  EXPECT_FALSE(decode_text<ShareOptions>(
      R"({"scope":"internal","level":"read","requireEmail":false,"expiryDays":4294967296})"));
  // A level outside its list is refused in options as well, and requireEmail is required.
  EXPECT_FALSE(
      decode_text<ShareOptions>(R"({"scope":"internal","level":"edit","requireEmail":false})"));
  EXPECT_FALSE(decode_text<ShareOptions>(R"({"scope":"internal","level":"read"})"));
}

// Each request body is an object holding its "action" key plus that action's parameter, if it has
// one.
TEST(CloudRecords, RequestBodies) {
  EXPECT_EQ(space_request(), Json::parse(R"({"action":"space"})"));
  EXPECT_EQ(links_request("/F/a"), Json::parse(R"({"action":"links","path":"/F/a"})"));
  EXPECT_EQ(revoke_link_request("l1"), Json::parse(R"({"action":"revokeLink","id":"l1"})"));
  EXPECT_EQ(devices_request(), Json::parse(R"({"action":"devices"})"));
  EXPECT_EQ(revoke_device_request("d1"), Json::parse(R"({"action":"revokeDevice","id":"d1"})"));
  EXPECT_EQ(storage_request(), Json::parse(R"({"action":"storage"})"));
  EXPECT_EQ(processing_request(), Json::parse(R"({"action":"processing"})"));
  EXPECT_EQ(guides_request(), Json::parse(R"({"action":"guides"})"));
  EXPECT_EQ(guide_request("s"), Json::parse(R"({"action":"guide","slug":"s"})"));
}

}  // namespace
}  // namespace ombrix::cloud
