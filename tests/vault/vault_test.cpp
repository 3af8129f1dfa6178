// The development vault against libcurl: what its Apache answers on the drive (credentials,
// zones, the locked-name and duplicate-listing hooks), what its API server answers for every
// action of the web API, the device page's approval flow, and the start and stop script.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/vault.hpp"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The user and password that send passes as HTTP Basic authentication.
struct Credentials {
  std::string user;
  std::string password;
};

// One HTTP exchange as send performs it. The method goes out as a custom verb, so any WebDAV
// method works. Headers are raw "Name: value" lines. A present body is posted with its exact size.
struct Request {
  std::string method = "GET";
  std::string url;
  std::optional<Credentials> basic;
  std::vector<std::string> headers;
  std::optional<std::string> body;
};

// The result of send. When the transfer itself failed, status stays 0 and error holds libcurl's
// message, so tests can tell an unreachable server from an HTTP error status.
struct Reply {
  long status = 0;  // 0: no answer
  std::string error;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Names compare without regard to case, and every matching header is returned, not just the
  // first. This lets tests assert that exactly one is present, such as a single WWW-Authenticate
  // challenge or a single Allow header.
  std::vector<std::string> header_values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) values.push_back(value);
    }
    return values;
  }
};

// libcurl write callback that appends each chunk to the string given as WRITEDATA. Returning the
// full byte count tells libcurl the chunk was taken; any other count would abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// libcurl header callback, called once per header line. It strips trailing CR and LF, splits the
// line at its first colon, and removes leading spaces and tabs from the value, so "Allow: GET,
// PUT" becomes the pair Allow and "GET, PUT".
std::size_t append_header(char* data, std::size_t size, std::size_t count, void* target) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  const std::size_t colon = line.find(':');
  // The status line and the blank line that ends the headers have no colon, so they are dropped
  // here.
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    static_cast<Reply*>(target)->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

// Uses a fresh easy handle per call and frees it, with the header list, before returning on every
// path past initialisation. The reply's body and headers are filled through the two callbacks
// during curl_easy_perform.
Reply send(const Request& request) {
  // The function-local static runs curl_global_init once, on the first call. If that failed, every
  // later call returns an error reply without attempting a transfer.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Reply reply;
  CURL* curl = initialised ? curl_easy_init() : nullptr;
  if (curl == nullptr) {
    reply.error = "curl_easy_init";
    return reply;
  }
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // CUSTOMREQUEST replaces the verb on the request line, so PROPFIND, MKCOL, MOVE, OPTIONS and
  // DELETE go out as written, while POSTFIELDS still supplies the body when one is given.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The connection must open within 10 seconds and the whole exchange finish within 60, so a vault
  // that stops answering fails the test instead of hanging it.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // Naming Basic alone makes libcurl send the credentials with the first request instead of
  // waiting for a challenge.
  if (request.basic) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic->password.c_str());
  }
  if (request.body) {
    // POSTFIELDS points at the request's own buffer without copying, so the request must outlive
    // curl_easy_perform, as it does here. The explicit size keeps the body exact whatever bytes it
    // holds.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  // On a transport failure the status stays 0. The script tests rely on that 0 to show that a
  // stopped vault answers nothing at all.
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// A plain GET with no credentials, headers or body.
Reply get(const std::string& url) { return send({"GET", url, std::nullopt, {}, std::nullopt}); }

// The seeded account: its user name, with its token used as the Basic password.
Credentials account() { return {vault().username, vault().token}; }

// The path is appended unchanged to the drive's base URL, so any percent-encoding is the caller's
// choice.
Reply dav(const std::string& method, const std::string& path, std::optional<Credentials> basic,
          std::vector<std::string> headers = {}, std::optional<std::string> body = std::nullopt) {
  return send({method, vault().webdav_url + path, std::move(basic), std::move(headers), std::move(body)});
}

// Depth 0 asks for the resource alone; Depth 1 adds its direct children.
Reply propfind(const std::string& path, const std::string& depth, std::optional<Credentials> basic) {
  return dav("PROPFIND", path, std::move(basic), {"Depth: " + depth});
}

// Every web API call is a JSON POST to one endpoint, with the action named inside the body. The
// JSON content type and, when given, the bearer token are appended after any extra headers from
// the caller.
Reply api(const json& body, const std::optional<std::string>& token, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  if (token) headers.push_back("Authorization: Bearer " + *token);
  return send({"POST", vault().app_url + "/api/drive/desktop", std::nullopt, std::move(headers), body.dump()});
}

// Restarts the search one character after each match, so overlapping matches count: "aaa" holds
// "aa" twice.
std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The query of a URL, decoded, the later value winning.
std::map<std::string, std::string> query_of(const std::string& url) {
  // Only text after the first '?' is read. Pairs without '=' are skipped, and values are
  // percent-decoded while keys are kept as written. Example: "?state=a&x&state=b%20c" skips x and
  // gives state "b c".
  std::map<std::string, std::string> params;
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return params;
  std::string rest = url.substr(question + 1);
  std::size_t start = 0;
  // The loop runs while start is at most the length, and end is clamped to the length. A final
  // pair with no '&' after it is therefore still read, and start then passes the length, which
  // ends the loop.
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('&', start), rest.size());
    const std::string pair = rest.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      int length = 0;
      const std::string raw = pair.substr(equals + 1);
      // The decoded length is returned separately, so the string is built from that count rather
      // than from a terminator, and the buffer is released with curl_free.
      char* decoded = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &length);
      params[pair.substr(0, equals)] = std::string(decoded, static_cast<std::size_t>(length));
      curl_free(decoded);
    }
    start = end + 1;
  }
  return params;
}

bool process_running(pid_t pid) {
  // Signal 0 only tests that the process exists and can be signalled, which a zombie still passes.
  // The state letter in /proc/<pid>/stat rules the zombie out: it is found two characters after
  // the last ')' closing the command name, so "42 (httpd) Z ..." counts as not running.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  // If the stat line is missing or too short to hold a state letter, the process is taken as
  // running.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Polls every 20 ms. The condition is checked before the deadline, so an already-true condition
// returns true at once; otherwise the result is false once the limit has passed with the condition
// still false.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The drive (Apache)

TEST(VaultDrive, AcceptsOnlyTheAccountWithALiveToken) {
  // Only the seeded user with the exact token gets the Depth 0 listing (207). A token with one
  // extra character, another user with the right token, an empty password or no credentials must
  // all get 401.
  const Vault& v = vault();
  const struct {
    const char* name;
    std::optional<Credentials> basic;
    long status;
  } cases[] = {
      {"seeded account", Credentials{v.username, v.token}, 207},
      {"wrong token", Credentials{v.username, v.token + "0"}, 401},
      {"other user", Credentials{"paul@example.org", v.token}, 401},
      {"empty password", Credentials{v.username, ""}, 401},
      {"no credentials", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = propfind("/", "0", c.basic);
    ASSERT_EQ(reply.status, c.status) << reply.error << reply.body;
    // Each refusal must carry exactly one challenge, and it must begin with Basic; rfind at
    // position 0 is a prefix test.
    if (c.status == 401) {
      const auto challenge = reply.header_values("WWW-Authenticate");
      ASSERT_EQ(challenge.size(), 1u);
      EXPECT_EQ(challenge[0].rfind("Basic", 0), 0u) << challenge[0];
    }
  }
}

TEST(VaultDrive, ListsZonesAndWhatTheFixturePutsThere) {
  // The root listing must show both zones and the top-level text file. A folder under Famille is
  // then rebuilt from nothing, listed, and removed again.
  const Reply root = propfind("/", "1", account());
  ASSERT_EQ(root.status, 207) << root.error;
  EXPECT_NE(root.body.find("<D:href>/Famille/</D:href>"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("<D:href>/Archives/</D:href>"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("<D:href>/Lisez-moi.txt</D:href>"), std::string::npos) << root.body;

  // Removing first clears anything an earlier failed run left behind, so the listing holds only
  // what this test puts there.
  remove_remote("/Famille/liste");
  put_remote_file("/Famille/liste/Relevé mai.pdf", "12345");
  make_remote_folder("/Famille/liste/Sous dossier");
  const Reply listing = propfind("/Famille/liste/", "1", account());
  ASSERT_EQ(listing.status, 207) << listing.error;
  // Apache writes lower-case percent-encoding in hrefs.
  EXPECT_NE(listing.body.find("<D:href>/Famille/liste/Relev%c3%a9%20mai.pdf</D:href>"), std::string::npos)
      << listing.body;
  // The five-byte body "12345" must be listed with a content length of 5.
  EXPECT_NE(listing.body.find("<lp1:getcontentlength>5</lp1:getcontentlength>"), std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find("<D:href>/Famille/liste/Sous%20dossier/</D:href>"), std::string::npos)
      << listing.body;
  // After removal the folder must be gone both by the helper's check and by a 404 on PROPFIND.
  remove_remote("/Famille/liste");
  EXPECT_FALSE(remote_exists("/Famille/liste"));
  EXPECT_EQ(propfind("/Famille/liste/", "1", account()).status, 404);
}

// The Allow header on OPTIONS must list PUT exactly for the writable zone, with or without a
// trailing slash, and never for the read-only zone.
TEST(VaultDrive, EachZoneStatesWhetherItTakesPut) {
  const struct {
    std::string path;
    bool writable;
  } zones[] = {{vault().writable_zone, true}, {vault().writable_zone + "/", true},
               {vault().readonly_zone, false}, {vault().readonly_zone + "/", false}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.path);
    const Reply reply = dav("OPTIONS", zone.path, account());
    ASSERT_EQ(reply.status, 200) << reply.error;
    const auto allow = reply.header_values("Allow");
    ASSERT_EQ(allow.size(), 1u) << "exactly one Allow header";
    bool put = false;
    std::size_t start = 0;
    // The header is split at commas and each item trimmed of spaces. As in query_of, the clamped
    // end lets the last item, which has no comma after it, be read.
    while (start <= allow[0].size()) {
      const std::size_t end = std::min(allow[0].find(',', start), allow[0].size());
      std::string item = allow[0].substr(start, end - start);
      item.erase(0, item.find_first_not_of(' '));
      item.erase(item.find_last_not_of(' ') + 1);
      put = put || item == "PUT";
      start = end + 1;
    }
    EXPECT_EQ(put, zone.writable) << allow[0];
  }
}

TEST(VaultDrive, WritableZoneAnswersWritesLikeAWebdavServer) {
  // The steps run in order, and each relies on the state the earlier ones left. a.txt is created
  // (201) and then replaced (204). dossier is created (201) and then refused as existing (405).
  // The file is moved, and dossier is deleted twice.
  const std::string base = vault().writable_zone + "/ecritures";
  remove_remote(base);
  make_remote_folder(base);
  // With "Overwrite: F", moving onto the existing dossier must give 412. The move into the
  // read-only zone must give 403 and leave a.txt in place, so the rename to b.txt that follows
  // still has a source.
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long status;
  } steps[] = {
      {"new file", "PUT", base + "/a.txt", {}, 201},
      {"replaced file", "PUT", base + "/a.txt", {}, 204},
      {"missing parent", "PUT", base + "/absent/b.txt", {}, 409},
      {"new folder", "MKCOL", base + "/dossier", {}, 201},
      {"existing folder", "MKCOL", base + "/dossier", {}, 405},
      {"move onto an existing file", "MOVE", base + "/a.txt",
       {"Destination: " + vault().webdav_url + base + "/dossier", "Overwrite: F"}, 412},
      {"move into the read-only zone", "MOVE", base + "/a.txt",
       {"Destination: " + vault().webdav_url + vault().readonly_zone + "/a.txt", "Overwrite: F"}, 403},
      {"rename", "MOVE", base + "/a.txt", {"Destination: " + vault().webdav_url + base + "/b.txt", "Overwrite: F"}, 201},
      {"delete", "DELETE", base + "/dossier", {}, 204},
      {"delete a missing path", "DELETE", base + "/dossier", {}, 404},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Only PUT steps carry a body; its text is the content later read back from b.txt.
    const std::optional<std::string> body =
        step.method == "PUT" ? std::optional<std::string>("contenu") : std::nullopt;
    EXPECT_EQ(dav(step.method, step.path, account(), step.headers, body).status, step.status);
  }
  // The rename must have carried the replaced content across, and neither the old name nor the
  // refused destination may exist afterwards.
  EXPECT_EQ(read_remote_file(base + "/b.txt"), "contenu");
  EXPECT_FALSE(remote_exists(base + "/a.txt"));
  EXPECT_FALSE(remote_exists(vault().readonly_zone + "/a.txt"));
  remove_remote(base);
}

TEST(VaultDrive, ReadOnlyZoneReadsButRefusesEveryWrite) {
  const std::string zone = vault().readonly_zone;
  // The request path is the percent-encoded form of the plain name that the existence check on the
  // next line uses; both must reach the same seeded file.
  const std::string file = zone + "/Relev%C3%A9s%202023/Relev%C3%A9%20janvier.txt";
  ASSERT_TRUE(remote_exists(zone + "/Relevés 2023/Relevé janvier.txt"));

  const Reply read = dav("GET", file, account());
  EXPECT_EQ(read.status, 200) << read.error;
  EXPECT_EQ(read.body, "Relevé de janvier 2023.\n");
  EXPECT_EQ(propfind(zone + "/", "1", account()).status, 207);
  // Reading from the read-only zone still requires credentials.
  EXPECT_EQ(dav("GET", file, std::nullopt).status, 401);

  // Every kind of write must be refused with 403: a new file, an overwrite, a new folder, a delete
  // and a move. The checks after the loop confirm that none left a trace and that the seeded
  // content is unchanged.
  const struct {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
  } writes[] = {
      {"PUT", zone + "/nouveau.txt", {}},
      {"PUT", file, {}},
      {"MKCOL", zone + "/Nouveau", {}},
      {"DELETE", file, {}},
      {"MOVE", file, {"Destination: " + vault().webdav_url + zone + "/renomme.txt", "Overwrite: F"}},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.method + " " + write.path);
    const std::optional<std::string> body = write.method == "PUT" ? std::optional<std::string>("x") : std::nullopt;
    EXPECT_EQ(dav(write.method, write.path, account(), write.headers, body).status, 403);
  }
  EXPECT_FALSE(remote_exists(zone + "/nouveau.txt"));
  EXPECT_FALSE(remote_exists(zone + "/Nouveau"));
  EXPECT_FALSE(remote_exists(zone + "/renomme.txt"));
  EXPECT_EQ(read_remote_file(zone + "/Relevés 2023/Relevé janvier.txt"), "Relevé de janvier 2023.\n");
}

TEST(VaultDrive, LockedNamesAnswer423AfterAuthentication) {
  const std::string folder = vault().writable_zone + "/verrous";
  // A name that begins with kLockedPrefix must answer 423 to an authenticated account. The listing
  // check further down looks for "verrou-contrat.pdf", so it expects that prefix to be "verrou-".
  const std::string locked = folder + "/" + kLockedPrefix + "contrat.pdf";
  remove_remote(folder);
  put_remote_file(locked, "signé");

  // MOVE is given a free destination in the same folder, so its refusal can only come from the
  // locked source name.
  for (const std::string method : {"GET", "PUT", "DELETE", "MOVE"}) {
    SCOPED_TRACE(method);
    std::vector<std::string> headers;
    if (method == "MOVE") headers.push_back("Destination: " + vault().webdav_url + folder + "/libre.pdf");
    const std::optional<std::string> body = method == "PUT" ? std::optional<std::string>("x") : std::nullopt;
    EXPECT_EQ(dav(method, locked, account(), headers, body).status, 423);
  }
  EXPECT_EQ(read_remote_file(locked), "signé");
  EXPECT_FALSE(remote_exists(folder + "/libre.pdf"));

  // Still listed, and a new file under a locked name cannot be created either.
  const Reply listing = propfind(folder + "/", "1", account());
  ASSERT_EQ(listing.status, 207);
  EXPECT_NE(listing.body.find("verrou-contrat.pdf"), std::string::npos);
  // Creating a new file under a locked name must also give 423 and leave nothing behind.
  EXPECT_EQ(dav("PUT", folder + "/" + kLockedPrefix + "neuf.txt", account(), {}, "x").status, 423);
  EXPECT_FALSE(remote_exists(folder + "/" + kLockedPrefix + "neuf.txt"));
  // Credentials are checked before the lock: a wrong password on a locked name must give 401, not
  // 423.
  EXPECT_EQ(dav("GET", locked, Credentials{vault().username, "mauvais"}).status, 401);
  remove_remote(folder);
}

TEST(VaultDrive, DuplicateListingNamesTheSameFileThreeTimes) {
  // Depth 1 on the duplicate folder must return six responses in all. The same encoded href must
  // appear three times, and sizes 1000, 2000 and 3000 must each appear somewhere in the body.
  const std::string folder = kDuplicateListing;
  const Reply children = propfind(folder + "/", "1", account());
  ASSERT_EQ(children.status, 207) << children.error;
  EXPECT_EQ(count_of(children.body, "<D:href>/Doublons/relev%c3%a9.pdf</D:href>"), 3u) << children.body;
  EXPECT_EQ(count_of(children.body, "<D:response>"), 6u);
  for (const char* size : {"1000", "2000", "3000"}) EXPECT_NE(children.body.find(size), std::string::npos);

  // Without the trailing slash, Depth 0 must return only the folder's own single response.
  const Reply itself = propfind(folder, "0", account());
  ASSERT_EQ(itself.status, 207);
  EXPECT_EQ(count_of(itself.body, "<D:response>"), 1u);
  EXPECT_EQ(propfind(folder + "/", "1", std::nullopt).status, 401);
}

// ---------------------------------------------------------------------------------------------
// The web API

bool optional_integer(const json& record, const char* key) {
  // These shape checks require the key to be present. The optional ones also accept an explicit
  // null, so a missing key fails while "key": null passes.
  return record.contains(key) && (record[key].is_null() || record[key].is_number_integer());
}
bool optional_text(const json& record, const char* key) {
  return record.contains(key) && (record[key].is_null() || record[key].is_string());
}
bool text(const json& record, const char* key) { return record.contains(key) && record[key].is_string(); }
bool unsigned_number(const json& record, const char* key) {
  // nlohmann marks as unsigned only the non-negative integers it parsed, so a negative or
  // fractional byte count fails this check.
  return record.contains(key) && record[key].is_number_unsigned();
}
bool boolean(const json& record, const char* key) { return record.contains(key) && record[key].is_boolean(); }

bool is_share_link(const json& link) {
  // A share link must carry its id and URL, integer-or-null timestamps, an integer access count, a
  // scope from two fixed values, a level from three, and two boolean flags.
  return text(link, "id") && text(link, "url") && optional_integer(link, "createdAt") &&
         optional_integer(link, "expiresAt") && optional_integer(link, "lastAccessAt") &&
         link.contains("accessCount") && link["accessCount"].is_number_integer() && text(link, "scope") &&
         (link["scope"] == "internal" || link["scope"] == "external") && text(link, "level") &&
         (link["level"] == "read" || link["level"] == "copy" || link["level"] == "download") &&
         boolean(link, "requireEmail") && boolean(link, "hasPassword");
}

// The key must name a non-empty array whose every item passes the check. An empty list fails, so
// each action checked this way must return at least one item.
bool each_of(const json& answer, const char* key, const std::function<bool(const json&)>& check) {
  if (!answer.contains(key) || !answer[key].is_array() || answer[key].empty()) return false;
  for (const json& item : answer[key]) {
    if (!check(item)) return false;
  }
  return true;
}

TEST(VaultApi, EveryActionAnswersTheRecordTheClientDecodes) {
  // One share is created first, so that links has something to list and revokeLink has an id. A
  // table then checks each action's answer, and the last step confirms that the revoke took
  // effect.
  const std::string token = vault().token;
  const Reply shared = api({{"action", "share"},
                            {"path", vault().writable_zone + "/Bienvenue.txt"},
                            {"scope", "external"},
                            {"level", "download"},
                            {"expiryDays", nullptr},
                            {"password", nullptr},
                            {"requireEmail", false}},
                           token);
  ASSERT_EQ(shared.status, 200) << shared.body;
  // Parsing with exceptions off turns bad JSON into a discarded value, so the field checks fail
  // with the body printed instead of throwing.
  const json new_share = json::parse(shared.body, nullptr, false);
  EXPECT_TRUE(text(new_share, "url") && text(new_share, "filename")) << shared.body;
  EXPECT_EQ(new_share.value("filename", ""), "Bienvenue.txt");

  const json links_body = {{"action", "links"}, {"path", vault().writable_zone + "/Bienvenue.txt"}};
  const json listed = json::parse(api(links_body, token).body, nullptr, false);
  ASSERT_TRUE(each_of(listed, "links", is_share_link)) << listed.dump();
  // The link just created is expected to be the last one listed, with the scope, level, null
  // expiry and no password it was created with.
  const json& created = listed["links"].back();
  EXPECT_EQ(created["url"], new_share["url"]);
  EXPECT_EQ(created["scope"], "external");
  EXPECT_EQ(created["level"], "download");
  EXPECT_TRUE(created["expiresAt"].is_null());
  EXPECT_FALSE(created["hasPassword"].get<bool>());

  const struct {
    const char* name;
    json body;
    std::function<bool(const json&)> fits;
  } actions[] = {
      {"space", {{"action", "space"}},
       [](const json& a) {
         // The space must match the vault's configured id and organisation name and have the kind
         // family.
         return text(a, "id") && a["id"] == vault_setting("VAULT_SPACE_ID") && a.value("kind", "") == "family" &&
                a.value("name", "") == vault_setting("VAULT_ORG");
       }},
      {"revokeLink", {{"action", "revokeLink"}, {"id", created["id"]}}, [](const json& a) { return !a.is_discarded(); }},
      {"devices", {{"action", "devices"}},
       [](const json& a) {
         // current counts the devices flagged current; exactly one may be.
         int current = 0;
         const bool shaped = each_of(a, "devices", [&current](const json& d) {
           current += d.value("current", false) ? 1 : 0;
           return text(d, "id") && optional_text(d, "label") && optional_integer(d, "createdAt") &&
                  optional_integer(d, "lastUsedAt") && optional_integer(d, "revokedAt") && boolean(d, "current");
         });
         return shaped && current == 1;
       }},
      {"storage", {{"action", "storage"}},
       [](const json& a) {
         // At least the seeded files: "Bienvenue dans le coffre de la famille Martin.\n" and others.
         return unsigned_number(a, "usedBytes") && a["usedBytes"].get<std::uint64_t>() >= 40 &&
                a.contains("quotaBytes") && (a["quotaBytes"].is_null() || a["quotaBytes"].is_number_unsigned());
       }},
      {"processing", {{"action", "processing"}},
       [](const json& a) {
         // Because each_of rejects an empty list, the vault must report at least one processing
         // item, and each item needs a name, a byte count and a stage.
         return each_of(a, "processing", [](const json& p) {
           return text(p, "id") && text(p, "name") && unsigned_number(p, "bytes") && text(p, "stage") &&
                  optional_integer(p, "since");
         });
       }},
      {"guides", {{"action", "guides"}},
       [](const json& a) {
         return each_of(a, "guides", [](const json& g) {
           return text(g, "slug") && text(g, "title") && optional_text(g, "subtitle") && optional_text(g, "category");
         });
       }},
      {"guide", {{"action", "guide"}, {"slug", "premiers-pas"}},
       [](const json& a) {
         // The guide answer must echo the requested slug and carry its content as text.
         return a.value("slug", "") == "premiers-pas" && text(a, "title") && optional_text(a, "subtitle") &&
                text(a, "content");
       }},
  };
  // Every action must answer 200 with exactly one Content-Type, JSON in UTF-8, and a body that
  // parses and fits the action's shape.
  for (const auto& action : actions) {
    SCOPED_TRACE(action.name);
    const Reply reply = api(action.body, token);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header_values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
    const json answer = json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << reply.body;
    EXPECT_TRUE(action.fits(answer)) << reply.body;
  }

  // This runs after revokeLink in the table, so the created link's id must no longer be listed.
  const json after = json::parse(api(links_body, token).body, nullptr, false);
  for (const json& link : after["links"]) EXPECT_NE(link["id"], created["id"]) << "revoked link still listed";
}

TEST(VaultApi, RefusesRequestsWithoutALiveBearerToken) {
  // Each way of lacking a live bearer token must get 401 with one challenge, and the body must not
  // contain "esp-". Basic with the right token counts as lacking one.
  const std::string token = vault().token;
  const struct {
    const char* name;
    std::vector<std::string> headers;
  } cases[] = {
      {"no Authorization", {}},
      {"unknown token", {"Authorization: Bearer 0123456789abcdef"}},
      {"token with an extra character", {"Authorization: Bearer " + token + "0"}},
      {"empty token", {"Authorization: Bearer "}},
      {"Basic instead of Bearer", {"Authorization: Basic " + token}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token argument is left empty, so only the case's own header, if any, is sent.
    const Reply reply = api({{"action", "space"}}, std::nullopt, c.headers);
    EXPECT_EQ(reply.status, 401) << reply.body;
    EXPECT_EQ(reply.header_values("WWW-Authenticate").size(), 1u);
    EXPECT_EQ(reply.body.find("esp-"), std::string::npos) << "no space information without a token";
  }
}

TEST(VaultApi, RejectsBadRequestsWithClientErrors) {
  // These go through send directly, so bodies that are not JSON reach the server. Bad shapes and
  // unknown actions or levels must give 400; missing targets, including a path climbing out of the
  // tree, must give 404.
  const std::string zone = vault().writable_zone;
  const struct {
    const char* name;
    std::string body;
    long status;
  } cases[] = {
      {"not JSON", "action=space", 400},
      {"no action", R"({"path": "/Famille"})", 400},
      {"unknown action", R"({"action": "delete"})", 400},
      {"links without a path", R"({"action": "links"})", 400},
      {"links of a missing file", R"({"action": "links", "path": "/Famille/absent.pdf"})", 404},
      {"links outside the tree", R"({"action": "links", "path": "/../etc/passwd"})", 404},
      {"share with an unknown level",
       R"({"action": "share", "path": "/Famille/Bienvenue.txt", "scope": "external", "level": "edit",
           "expiryDays": null, "password": null, "requireEmail": false})", 400},
      {"unknown guide", R"({"action": "guide", "slug": "absent"})", 404},
      {"revoke an unknown link", R"({"action": "revokeLink", "id": "lnk-absent"})", 404},
      {"revoke an unknown device", R"({"action": "revokeDevice", "id": "dev-absent"})", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = send({"POST", vault().app_url + "/api/drive/desktop", std::nullopt,
                              {"Authorization: Bearer " + vault().token, "Content-Type: application/json"}, c.body});
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
}

TEST(VaultApi, HooksChangeAnswersAndRecordRequests) {
  const std::string token = vault().token;
  // The X-Vault-Malformed header must still produce a 200, but with a body that does not parse as
  // JSON.
  const Reply malformed = api({{"action", "devices"}}, token, {"X-Vault-Malformed: 1"});
  EXPECT_EQ(malformed.status, 200);
  EXPECT_TRUE(json::parse(malformed.body, nullptr, false).is_discarded()) << malformed.body;

  // set_api_answer makes each named action answer with the given status and body until
  // clear_api_answers restores the normal answers.
  set_api_answer("storage", 200, R"({"usedBytes": 7})");
  set_api_answer("devices", 503, "indisponible");
  const Reply storage = api({{"action", "storage"}}, token);
  EXPECT_EQ(storage.status, 200);
  EXPECT_EQ(storage.body, R"({"usedBytes": 7})");
  EXPECT_EQ(api({{"action", "devices"}}, token).status, 503);
  // Even with a forced answer in place, an unknown token must still be refused with 401.
  EXPECT_EQ(api({{"action", "storage"}}, "jeton-inconnu").status, 401) << "the Bearer check comes first";
  clear_api_answers();
  // parse here throws on bad JSON, so the test fails if the normal storage answer has not come
  // back.
  EXPECT_TRUE(json::parse(api({{"action", "storage"}}, token).body).contains("quotaBytes"));

  // What the client sent can be read back; a share password only as masked, empty or null.
  const struct {
    json password;
    json recorded;
  } passwords[] = {{"secret", "<masqué>"}, {"", ""}, {nullptr, nullptr}};
  // Each password form is sent through share, and last_api_request reads back what the server got.
  // A non-empty password must be recorded masked, an empty one as empty, and null as null, while
  // expiryDays must be kept.
  for (const auto& p : passwords) {
    SCOPED_TRACE(p.password.dump());
    ASSERT_EQ(api({{"action", "share"},
                   {"path", vault().writable_zone + "/Bienvenue.txt"},
                   {"scope", "internal"},
                   {"level", "read"},
                   {"expiryDays", 3},
                   {"password", p.password},
                   {"requireEmail", true}},
                  token)
                  .status,
              200);
    const json recorded = json::parse(last_api_request("share"), nullptr, false);
    ASSERT_TRUE(recorded.is_object());
    EXPECT_EQ(recorded["password"], p.recorded);
    EXPECT_EQ(recorded["expiryDays"], 3);
  }
  // The recorded space request must not contain the bearer token.
  EXPECT_EQ(last_api_request("space").find(token), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The device page

std::string device_url(int port, const std::string& state, const std::string& name) {
  // The device name is percent-escaped, but port and state are inserted as given, so tests can
  // send states the page must reject.
  char* encoded = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
  std::string url = vault().app_url + "/fr/device?port=" + std::to_string(port) + "&state=" + state + "&name=" + encoded;
  curl_free(encoded);
  return url;
}

TEST(VaultDevicePage, ApprovalIssuesATokenThatWorksUntilTheDeviceIsRevoked) {
  // Approving through GET with approve=1 must give a 303 to the loopback callback on the requested
  // port. The callback must carry the state, user name, organisation and a new 48-character token
  // that differs from the seeded one.
  const std::string state(64, 'a');
  const Reply approval = get(device_url(45678, state, "PC de test") + "&approve=1");
  ASSERT_EQ(approval.status, 303) << approval.body;
  const auto location = approval.header_values("Location");
  ASSERT_EQ(location.size(), 1u);
  EXPECT_EQ(location[0].rfind("http://127.0.0.1:45678/callback?", 0), 0u) << location[0];
  // query_of decodes the values, so they compare as plain text.
  auto query = query_of(location[0]);
  EXPECT_EQ(query["state"], state);
  EXPECT_EQ(query["username"], vault().username);
  EXPECT_EQ(query["org"], vault_setting("VAULT_ORG"));
  const std::string token = query["token"];
  ASSERT_EQ(token.size(), 48u);
  ASSERT_NE(token, vault().token);

  // The new token is the account's, on the drive and on the web API, beside the seeded one.
  EXPECT_EQ(propfind("/", "0", Credentials{vault().username, token}).status, 207);
  EXPECT_EQ(propfind("/", "0", account()).status, 207);
  // Asked with the new token, the device list must flag the approved device as current, carrying
  // its label and not yet revoked.
  const json devices = json::parse(api({{"action", "devices"}}, token).body, nullptr, false);
  std::string id;
  for (const json& device : devices.value("devices", json::array())) {
    if (device.value("current", false)) {
      id = device.value("id", "");
      EXPECT_EQ(device["label"], "PC de test");
      EXPECT_TRUE(device["revokedAt"].is_null());
    }
  }
  ASSERT_FALSE(id.empty()) << devices.dump();

  // Revoking with the seeded token must shut the new token out of both the drive and the API while
  // the seeded token keeps working. A second revoke of the same id must give 404.
  ASSERT_EQ(api({{"action", "revokeDevice"}, {"id", id}}, vault().token).status, 200);
  EXPECT_EQ(propfind("/", "0", Credentials{vault().username, token}).status, 401);
  EXPECT_EQ(api({{"action", "space"}}, token).status, 401);
  EXPECT_EQ(propfind("/", "0", account()).status, 207);
  EXPECT_EQ(api({{"action", "revokeDevice"}, {"id", id}}, vault().token).status, 404) << "already revoked";
}

TEST(VaultDevicePage, PeopleSeeAnApprovalFormThatPostsBack) {
  // A GET without approve must show an HTML form that has an approve control, with the device name
  // HTML-escaped rather than written as raw markup.
  const Reply page = get(device_url(45679, "etat", "<b>Mac</b> de Léa"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header_values("Content-Type"), std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_NE(page.body.find("name=\"approve\""), std::string::npos);
  EXPECT_NE(page.body.find("&lt;b&gt;Mac&lt;/b&gt; de Léa"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>Mac"), std::string::npos) << "the name is escaped";

  // The form posts back its fields urlencoded; approving must redirect with the state unchanged.
  const Reply posted = send({"POST", vault().app_url + "/fr/device", std::nullopt,
                             {"Content-Type: application/x-www-form-urlencoded"},
                             "port=45679&state=etat&name=Mac&approve=1"});
  ASSERT_EQ(posted.status, 303);
  EXPECT_EQ(query_of(posted.header_values("Location").at(0))["state"], "etat");

  const Reply refused = send({"POST", vault().app_url + "/fr/device", std::nullopt,
                              {"Content-Type: application/x-www-form-urlencoded"},
                              "port=45679&state=etat&name=Mac&deny=1"});
  // Refusing sends the browser back to the program with the refusal and the state, and nothing
  // else: no token.
  ASSERT_EQ(refused.status, 303);
  // A refusal's callback holds only the error and the state; the exact string comparison means no
  // token can be appended.
  EXPECT_EQ(refused.header_values("Location").at(0),
            "http://127.0.0.1:45679/callback?error=access_denied&state=etat");
}

TEST(VaultDevicePage, RefusesQueriesThatCannotBeSentBack) {
  const std::string base = vault().app_url + "/fr/device?";
  // Each query breaks the callback in one way: a missing port, port 0, a port above 65535, a port
  // that is not a number, a missing state, or a state containing a space or a slash. Each must get
  // 400 and no Location header.
  for (const std::string query : {"state=abc&name=x&approve=1", "port=0&state=abc&approve=1",
                                  "port=70000&state=abc&approve=1", "port=80a&state=abc&approve=1",
                                  "port=4000&name=x&approve=1", "port=4000&state=a%20b&approve=1",
                                  "port=4000&state=a/b&approve=1"}) {
    SCOPED_TRACE(query);
    const Reply reply = get(base + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.header_values("Location").empty());
  }
}

// ---------------------------------------------------------------------------------------------
// The script

struct VaultFiles {
  // Entries from vault.env, keyed by the text before the first '='.
  std::map<std::string, std::string> env;
  pid_t apache = 0;
  pid_t api = 0;
};

// Reads the started vault's settings and process ids. Lines without '=' are skipped, and one pair
// of surrounding single quotes is dropped, so VAULT_USER='x' gives x.
VaultFiles read_vault(const fs::path& dir) {
  VaultFiles files;
  std::ifstream env(dir / "vault.env");
  for (std::string line; std::getline(env, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    files.env[line.substr(0, equals)] = value;
  }
  long pid = 0;
  if (std::ifstream(dir / "run" / "httpd.pid") >> pid) files.apache = static_cast<pid_t>(pid);
  if (std::ifstream(dir / "run" / "api.pid") >> pid) files.api = static_cast<pid_t>(pid);
  return files;
}

// A folder that Apache's children (www-data) can reach.
fs::path reachable(const TempDir& temp) {
  // Adds execute permission for others on the temporary folder so those processes can pass through
  // it to the vault, which goes in the "v" subfolder.
  fs::permissions(temp.path(), fs::perms::others_exec, fs::perm_options::add);
  return temp.path() / "v";
}

TEST(VaultScript, ASecondVaultRunsApartAndStopLeavesNothingRunning) {
  // Starts a second vault in a temporary folder beside the shared one. It checks that the second
  // vault's URLs are printed but its token is not, and that it runs apart with its own tokens. It
  // then checks that stop ends both processes, leaves nothing answering, and can be repeated.
  const Vault& first = vault();
  TempDir temp;
  const fs::path dir = reachable(temp);
  ASSERT_EQ(run_vault_script({"start", dir.string()}, temp / "script.log"), 0) << read_file(temp / "script.log");
  const VaultFiles second = read_vault(dir);
  const std::string output = read_file(temp / "script.log");
  EXPECT_NE(output.find("WEBDAV_URL=" + second.env.at("WEBDAV_URL")), std::string::npos) << output;
  EXPECT_NE(output.find("APP_URL=" + second.env.at("APP_URL")), std::string::npos) << output;
  // The script output may name the URLs but must never contain the token.
  EXPECT_EQ(output.find(second.env.at("VAULT_TOKEN")), std::string::npos) << "the token is not printed";

  EXPECT_NE(second.env.at("WEBDAV_URL"), first.webdav_url);
  EXPECT_NE(second.env.at("APP_URL"), first.app_url);
  ASSERT_TRUE(process_running(second.apache));
  ASSERT_TRUE(process_running(second.api));
  const Credentials own{second.env.at("VAULT_USER"), second.env.at("VAULT_TOKEN")};
  // The second vault accepts its own credentials and refuses the first vault's seeded ones.
  EXPECT_EQ(send({"PROPFIND", second.env.at("WEBDAV_URL") + "/", own, {"Depth: 0"}, std::nullopt}).status, 207);
  EXPECT_EQ(send({"PROPFIND", second.env.at("WEBDAV_URL") + "/", account(), {"Depth: 0"}, std::nullopt}).status, 401)
      << "each vault has its own tokens";

  ASSERT_EQ(run_vault_script({"stop", dir.string()}, temp / "script.log"), 0) << read_file(temp / "script.log");
  EXPECT_FALSE(process_running(second.apache));
  EXPECT_FALSE(process_running(second.api));
  // Status 0 means no HTTP answer at all: nothing is listening on either port any more.
  EXPECT_EQ(get(second.env.at("WEBDAV_URL") + "/").status, 0);
  EXPECT_EQ(get(second.env.at("APP_URL") + "/healthz").status, 0);
  // The first vault is untouched.
  EXPECT_EQ(propfind("/", "0", account()).status, 207);
  // Stopping again is harmless.
  EXPECT_EQ(run_vault_script({"stop", dir.string()}, temp / "script.log"), 0);
}

TEST(VaultScript, AVaultStopsByItselfWhenItsOwnerEnds) {
  vault();
  TempDir temp;
  const fs::path dir = reachable(temp);
  // A forked child that only waits stands in as the owner. A vault started with the child's pid
  // must stop by itself within 30 seconds once the child is killed.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  // The child sleeps in pause until a signal arrives; _exit leaves without running the parent's
  // exit handlers or test teardown in the child.
  if (owner == 0) {
    ::pause();
    ::_exit(0);
  }
  const int started = run_vault_script({"start", dir.string(), "--owner-pid", std::to_string(owner)}, temp / "script.log");
  // The files are read, and the owner killed and reaped, before any assertion. A failed start
  // still ends the child instead of leaving it waiting.
  const VaultFiles files = read_vault(dir);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ASSERT_EQ(started, 0) << read_file(temp / "script.log");
  ASSERT_NE(files.apache, 0);
  ASSERT_NE(files.api, 0);

  EXPECT_TRUE(wait_until([&] { return !process_running(files.apache) && !process_running(files.api); },
                         std::chrono::seconds(30)))
      << read_file(dir / "logs" / "api.log");
  // Stopping a vault that has already stopped by itself must still succeed.
  EXPECT_EQ(run_vault_script({"stop", dir.string()}, temp / "script.log"), 0);
}

TEST(VaultScript, RefusesAFolderThatIsNotEmpty) {
  // Start must refuse a folder that already holds a file, say "not empty" in its output, and leave
  // that file as it was.
  TempDir temp;
  write_file(temp / "v" / "autre.txt", "x");
  EXPECT_NE(run_vault_script({"start", (temp / "v").string()}, temp / "script.log"), 0);
  EXPECT_NE(read_file(temp / "script.log").find("not empty"), std::string::npos);
  EXPECT_EQ(read_file(temp / "v" / "autre.txt"), "x");
}

}  // namespace
}  // namespace ombrix::testing
