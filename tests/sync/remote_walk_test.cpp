// The walk of a zone with several listings in flight: against every WebDAV server we support, it
// finds exactly the tree that is there, the same with one connection as with four, and the same
// when it first asks for the whole tree in one answer (which these servers refuse or answer);
// against a scripted drive, a folder that cannot be listed leaves only its own subtree out, and
// the errors that must end the walk do; a whole-tree answer that cannot serve leaves the listing
// to the folder-by-folder walk, and a refusal is remembered per host; a stop request ends the
// walk without another request.
#include "sync/remote_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "listing_log.hpp"
#include "support/dav_servers.hpp"
#include "support/vault.hpp"
#include "sync/precondition_probe.hpp"
#include "webdav/http_client.hpp"
#include "webdav/script_server.hpp"

namespace ombrix::sync {
namespace {

namespace vault = ::ombrix::testing;
using Entries = std::map<std::string, webdav::RemoteEntry>;

// The walk's table as whole entries by path; each path must be there once.
Entries entries_of(const RemoteTable& table) {
  Entries entries;
  for (const RemoteTable::Item& item : table) {
    const webdav::RemoteEntry entry = RemoteTable::entry_of(item);
    EXPECT_EQ(entry.path, item.path());
    EXPECT_TRUE(entries.emplace(entry.path, entry).second) << "listed twice: " << entry.path;
  }
  return entries;
}

// What a walk must find, reduced to what the tree helpers control: kind and size per path.
std::map<std::string, std::string> shape_of(const Entries& entries) {
  std::map<std::string, std::string> shape;
  for (const auto& [path, entry] : entries) {
    EXPECT_EQ(entry.name, path.substr(path.rfind('/') + 1));
    shape[path] = entry.is_dir ? "folder" : "file " + std::to_string(entry.size.value_or(0));
  }
  return shape;
}

// A tree of 7 folders, each with 6 subfolders, each with 6 more (301 folders with the zone),
// one file per folder of the last level and some on the way, plus ignored names that the walk
// must leave out (and never descend).
std::map<std::string, std::string> write_tree(const std::string& zone) {
  std::map<std::string, std::string> expected;
  vault::remove_remote(zone);
  vault::make_remote_folder(zone);
  for (int a = 0; a < 7; ++a) {
    const std::string top = zone + "/d" + std::to_string(a);
    expected[top] = "folder";
    vault::put_remote_file(top + "/f.txt", std::string(static_cast<std::size_t>(a + 1), 'a'));
    expected[top + "/f.txt"] = "file " + std::to_string(a + 1);
    for (int b = 0; b < 6; ++b) {
      const std::string middle = top + "/e" + std::to_string(b);
      expected[middle] = "folder";
      for (int c = 0; c < 6; ++c) {
        const std::string leaf = middle + "/g" + std::to_string(c);
        expected[leaf] = "folder";
        vault::put_remote_file(leaf + "/x.bin", std::string(static_cast<std::size_t>(c), 'x'));
        expected[leaf + "/x.bin"] = "file " + std::to_string(c);
      }
    }
  }
  vault::put_remote_file(zone + "/d1/.DS_Store", "ignored");
  vault::put_remote_file(zone + "/d2/~$ignored/below.txt", "never listed");
  return expected;
}

class WalkServersTest : public ::testing::TestWithParam<std::string> {};

TEST_P(WalkServersTest, FindsTheSameTreeWithOneOrFourConnections) {
  const vault::DavServer& server = vault::dav_server(GetParam());
  ASSERT_FALSE(server.webdav_url.empty());
  const std::string zone = vault::vault().writable_zone + "/walk-" + GetParam();
  const std::map<std::string, std::string> expected = write_tree(zone);
  Result<webdav::WebDavClient> client =
      webdav::WebDavClient::create(server.webdav_url, server.username, server.password);
  ASSERT_TRUE(client) << client.error().message();

  std::vector<Entries> found;
  for (const auto& [connections, depth_infinity] :
       {std::pair{1u, false}, std::pair{4u, false}, std::pair{4u, false}, std::pair{4u, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << connections << " connections, depth infinity " << depth_infinity);
    DepthMemo memo;
    Result<RemoteWalk> walk = walk_remote(
        *client, zone,
        {.connections = connections, .depth_infinity = depth_infinity, .depth_memo = &memo});
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_TRUE(walk->unlisted.empty());
    // Whether the server answered the whole tree or declined, the walk asked it once.
    if (depth_infinity) {
      EXPECT_NE(walk->whole_tree, memo.declined(drive_host_of(server.webdav_url)));
    }
    Entries entries = entries_of(walk->entries);
    EXPECT_EQ(shape_of(entries), expected);
    found.push_back(std::move(entries));
  }
  // Every value (names, dates, entity tags), not only the shape. Apache marks an entity tag weak
  // during the second of the file's last change: the same version, written "W/" or not.
  for (Entries& entries : found) {
    for (auto& [path, entry] : entries) {
      if (entry.etag && webdav::is_weak_etag(*entry.etag)) entry.etag = entry.etag->substr(2);
    }
  }
  EXPECT_EQ(found[1], found[0]);
  EXPECT_EQ(found[2], found[0]);
  EXPECT_EQ(found[3], found[0]);
  vault::remove_remote(zone);
}

INSTANTIATE_TEST_SUITE_P(Servers, WalkServersTest, ::testing::ValuesIn(vault::dav_server_names()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

// A scripted drive: "/Z" holds the folders d0 ... d19, each holding one file, and the folders
// named in `answers` answer the given raw response instead of their listing.
class ScriptedDrive {
 public:
  // `whole_tree`: the raw answer to a listing with "Depth: infinity" (none: the zone's listing,
  // as a server that ignores the depth would give).
  explicit ScriptedDrive(std::map<std::string, std::string> answers,
                         std::optional<std::string> whole_tree = std::nullopt)
      : answers_(std::move(answers)),
        whole_tree_(std::move(whole_tree)),
        server_([this](const vault::RecordedRequest& request) { return answer(request); }) {}

  webdav::WebDavClient client() const {
    Result<webdav::WebDavClient> client = webdav::WebDavClient::create(server_.url(), "u", "p");
    EXPECT_TRUE(client);
    return *client;
  }
  std::size_t listings() const { return server_.requests().size(); }
  // The listings asked for with "Depth: infinity".
  std::size_t whole_tree_listings() const {
    std::size_t count = 0;
    for (const vault::RecordedRequest& request : server_.requests())
      count += request.header("Depth") == std::optional<std::string>("infinity") ? 1 : 0;
    return count;
  }
  std::string host() const { return drive_host_of(server_.url()); }

  // The items of the whole tree (the zone, then each folder followed by its file), as hrefs.
  static std::vector<std::string> whole_tree_items() {
    std::vector<std::string> items = {response("/Z/", true)};
    for (int i = 0; i < kFolders; ++i) {
      const std::string folder = "/Z/d" + std::to_string(i) + "/";
      items.push_back(response(folder, true));
      items.push_back(response(folder + "f.txt", false));
    }
    return items;
  }

  static constexpr int kFolders = 20;

  // One item of a listing: a folder, or a file of `size` bytes.
  static std::string response(const std::string& href, bool folder, int size = 1) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
           (folder ? std::string("<D:resourcetype><D:collection/></D:resourcetype>")
                   : "<D:resourcetype/><D:getcontentlength>" + std::to_string(size) +
                         "</D:getcontentlength>") +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  }
  // A whole answer listing these items.
  static std::string listing(const std::vector<std::string>& items) {
    std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (const std::string& item : items) body += item;
    body += "</D:multistatus>";
    return vault::ScriptServer::response(207, "Multi-Status", {{"Content-Type", "application/xml"}},
                                         body);
  }

 private:
  std::string answer(const vault::RecordedRequest& request) const {
    if (whole_tree_ && request.header("Depth") == std::optional<std::string>("infinity"))
      return *whole_tree_;
    if (auto it = answers_.find(request.target); it != answers_.end()) return it->second;
    std::vector<std::string> items;
    if (request.target == "/Z/") {
      items.push_back(response("/Z/", true));
      for (int i = 0; i < kFolders; ++i)
        items.push_back(response("/Z/d" + std::to_string(i) + "/", true));
    } else {
      items = {response(request.target, true), response(request.target + "f.txt", false)};
    }
    return listing(items);
  }

  std::map<std::string, std::string> answers_;
  std::optional<std::string> whole_tree_;
  vault::ScriptServer server_;
};

TEST(RemoteWalkTest, FolderThatCannotBeListedLeavesOnlyItsSubtreeOut) {
  const std::string forbidden = vault::ScriptServer::response(403, "Forbidden");
  const std::string missing = vault::ScriptServer::response(404, "Not Found");
  const std::string unreadable = vault::ScriptServer::response(
      207, "Multi-Status", {{"Content-Type", "application/xml"}}, "<D:multistatus><oops>");
  struct Case {
    std::string name;
    std::map<std::string, std::string> answers;
    bool forbidden_ends_walk;
    // Expected: the error kind that ends the walk, or the unlisted folders and their kinds.
    std::optional<ErrorKind> ends_with;
    std::map<std::string, ErrorKind> unlisted;
  };
  const std::vector<Case> cases = {
      {"refused and vanished folders",
       {{"/Z/d7/", forbidden}, {"/Z/d13/", missing}},
       false,
       std::nullopt,
       {{"/Z/d13", ErrorKind::NotFound}, {"/Z/d7", ErrorKind::ReadOnly}}},
      {"a refusal that concerns the whole walk",
       {{"/Z/d7/", forbidden}},
       true,
       ErrorKind::ReadOnly,
       {}},
      {"a listing that cannot be read", {{"/Z/d7/", unreadable}}, false, ErrorKind::Protocol, {}},
      {"the zone itself missing", {{"/Z/", missing}}, false, ErrorKind::NotFound, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDrive drive(c.answers);
    const webdav::WebDavClient client = drive.client();
    WalkOptions options;
    if (c.forbidden_ends_walk) {
      options.ends_walk = [](const AppError& error) { return error.kind() == ErrorKind::ReadOnly; };
    }
    Result<RemoteWalk> walk = walk_remote(client, "/Z", options);
    if (c.ends_with) {
      ASSERT_FALSE(walk);
      EXPECT_EQ(walk.error().kind(), *c.ends_with) << walk.error().message();
      continue;
    }
    ASSERT_TRUE(walk) << walk.error().message();
    std::map<std::string, ErrorKind> unlisted;
    for (const UnlistedFolder& folder : walk->unlisted)
      unlisted[folder.folder] = folder.error.kind();
    EXPECT_EQ(unlisted, c.unlisted);
    for (int i = 0; i < ScriptedDrive::kFolders; ++i) {
      const std::string folder = "/Z/d" + std::to_string(i);
      SCOPED_TRACE(folder);
      EXPECT_TRUE(walk->entries.find(folder)) << "the folder itself was listed by its parent";
      EXPECT_EQ(walk->entries.find(folder + "/f.txt").has_value(), c.unlisted.count(folder) == 0);
    }
    EXPECT_EQ(walk->entries.size(), ScriptedDrive::kFolders * 2 - c.unlisted.size());
  }
}

// Answers are gathered in any order: a path that two listings both name is one entry when they
// agree, and a listing that cannot be trusted when they do not.
TEST(RemoteWalkTest, OnePathListedByTwoFoldersIsOneEntryOnlyWhenTheyAgree) {
  for (const int size : {1, 2}) {
    SCOPED_TRACE(size);
    // d3 also lists d4's file, which d4 lists with a size of 1.
    ScriptedDrive drive({{"/Z/d3/", ScriptedDrive::listing({
                                        ScriptedDrive::response("/Z/d3/", true),
                                        ScriptedDrive::response("/Z/d3/f.txt", false),
                                        ScriptedDrive::response("/Z/d4/f.txt", false, size),
                                    })}});
    for (const std::size_t connections : {1u, 4u}) {
      Result<RemoteWalk> walk = walk_remote(drive.client(), "/Z", {.connections = connections});
      if (size != 1) {
        ASSERT_FALSE(walk);
        EXPECT_EQ(walk.error().kind(), ErrorKind::Protocol);
        EXPECT_NE(walk.error().message().find("/Z/d4/f.txt"), std::string::npos)
            << walk.error().message();
        continue;
      }
      ASSERT_TRUE(walk) << walk.error().message();
      EXPECT_EQ(walk->entries.size(), ScriptedDrive::kFolders * 2u);
      EXPECT_EQ(walk->entries.find("/Z/d4/f.txt")->size, 1u);
    }
  }
}

// The walk's table as whole entries by path, entity tags aside (Apache marks a tag weak during
// the second of the file's last change).
Entries comparable(const RemoteTable& table) {
  Entries entries = entries_of(table);
  for (auto& [path, entry] : entries) {
    if (entry.etag && webdav::is_weak_etag(*entry.etag)) entry.etag = entry.etag->substr(2);
  }
  return entries;
}

// Apache refuses "Depth: infinity" by default (403): the walk lists folder by folder instead,
// finds the same tree, and does not ask this host again.
TEST(RemoteWalkTest, ApacheRefusingTheWholeTreeIsAskedOnceAndTheHostRemembered) {
  const vault::Vault& drive = vault::vault();
  const std::string zone = drive.writable_zone + "/walk-refused";
  vault::remove_remote(zone);
  vault::put_remote_file(zone + "/a/b/c.txt", "c");
  vault::put_remote_file(zone + "/a/d.txt", "dd");
  vault::put_remote_file(zone + "/e.txt", "eee");
  vault::make_remote_folder(zone + "/f");
  const std::size_t folders = 4;  // the zone, a, a/b and f
  Result<webdav::WebDavClient> client =
      webdav::WebDavClient::create(drive.webdav_url, drive.username, drive.token);
  ASSERT_TRUE(client) << client.error().message();
  testing::ListingLog log;
  Result<RemoteWalk> by_folders = walk_remote(*client, zone);
  ASSERT_TRUE(by_folders) << by_folders.error().message();
  EXPECT_EQ(by_folders->entries.size(), 6u);
  EXPECT_EQ(log.since(*client).depth_one, folders);

  DepthMemo memo;
  const WalkOptions options{.depth_infinity = true, .depth_memo = &memo};
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first walk" : "second walk");
    Result<RemoteWalk> walk = walk_remote(*client, zone, options);
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_FALSE(walk->whole_tree);
    EXPECT_EQ(comparable(walk->entries), comparable(by_folders->entries));
    EXPECT_TRUE(memo.declined(drive_host_of(drive.webdav_url)));
    EXPECT_EQ(walk->requests, folders + (first ? 1 : 0));
    const testing::LoggedListings logged = log.since(*client);
    EXPECT_EQ(logged.depth_infinity, first ? 1u : 0u);
    EXPECT_EQ(logged.depth_one, folders);
  }
  vault::remove_remote(zone);
}

// What the walk makes of the answer to "Depth: infinity" from a scripted drive: the same tree in
// every case, in one request when the answer serves, otherwise through the folder-by-folder walk,
// with the host remembered only when the drive declined and the folders could then be listed.
TEST(RemoteWalkTest, WholeTreeAnswerServesOnlyWhenItIsACompleteTrustedMultistatus) {
  using vault::ScriptServer;
  const auto multistatus = [](const std::vector<std::string>& items) {
    std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (const std::string& item : items) body += item;
    return body + "</D:multistatus>";
  };
  const std::string whole = multistatus(ScriptedDrive::whole_tree_items());
  const auto answered = [](const std::string& body) {
    return ScriptServer::response(207, "Multi-Status", {{"Content-Type", "application/xml"}}, body);
  };
  // The same items, each folder's file before the folder itself and the zone last.
  std::vector<std::string> reversed = ScriptedDrive::whole_tree_items();
  std::reverse(reversed.begin(), reversed.end());
  // An ignored folder with items below it, anywhere in the answer: never part of the walk.
  std::vector<std::string> with_ignored = ScriptedDrive::whole_tree_items();
  with_ignored.insert(with_ignored.begin() + 1,
                      ScriptedDrive::response("/Z/d3/~$tmp/x.txt", false));
  with_ignored.push_back(ScriptedDrive::response("/Z/d3/~$tmp/", true));
  with_ignored.push_back(ScriptedDrive::response("/Z/d3/~$tmp/y/", true));
  with_ignored.push_back(ScriptedDrive::response("/Z/d4/.DS_Store", false));
  std::vector<std::string> outside = ScriptedDrive::whole_tree_items();
  outside.push_back(ScriptedDrive::response("/Autre/x.txt", false));
  std::vector<std::string> untrusted = ScriptedDrive::whole_tree_items();
  untrusted.push_back(
      "<D:response><D:href>/Z/d5/cache/</D:href><D:status>HTTP/1.1 403 Forbidden</D:status>"
      "</D:response>");
  std::vector<std::string> without_zone = ScriptedDrive::whole_tree_items();
  without_zone.erase(without_zone.begin());
  const std::string cut_off =
      "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: 100000\r\n"
      "Connection: close\r\n\r\n" +
      whole.substr(0, whole.size() / 2);
  const std::string stalled =
      "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: 100000\r\n"
      "\r\n" +
      whole.substr(0, whole.size() / 2);
  const std::string finite_depth = ScriptServer::response(
      403, "Forbidden", {{"Content-Type", "application/xml"}},
      "<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");

  enum class Expect { OneRequest, Declined, FallsBack };
  struct Case {
    std::string name;
    std::optional<std::string> whole_tree;  // none: the zone's depth-1 listing
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"a complete answer", answered(whole), Expect::OneRequest},
      {"children before their folders", answered(multistatus(reversed)), Expect::OneRequest},
      {"ignored names and what lies below them", answered(multistatus(with_ignored)),
       Expect::OneRequest},
      {"403 with propfind-finite-depth", finite_depth, Expect::Declined},
      {"403 of Apache, an HTML page", ScriptServer::response(403, "Forbidden"), Expect::Declined},
      {"400", ScriptServer::response(400, "Bad Request"), Expect::Declined},
      {"501", ScriptServer::response(501, "Not Implemented"), Expect::Declined},
      {"a page with 200", ScriptServer::response(200, "OK", {}, "<html>liste</html>"),
       Expect::Declined},
      {"the XML cut short", answered(whole.substr(0, whole.size() - 40)), Expect::Declined},
      {"the body cut short", cut_off, Expect::Declined},
      {"nothing more for the stall time", stalled, Expect::Declined},
      {"not a multistatus", answered("<D:error xmlns:D=\"DAV:\"/>"), Expect::Declined},
      {"an item outside the zone", answered(multistatus(outside)), Expect::Declined},
      {"an item the server could not list", answered(multistatus(untrusted)), Expect::Declined},
      {"no entry for the zone", answered(multistatus(without_zone)), Expect::Declined},
      {"a Latin-1 answer",
       ScriptServer::response(207, "Multi-Status",
                              {{"Content-Type", "application/xml; charset=iso-8859-1"}}, whole),
       Expect::Declined},
      {"the depth ignored: the zone's own listing", std::nullopt, Expect::FallsBack},
      {"a server error", ScriptServer::response(503, "Service Unavailable"), Expect::FallsBack},
      {"credentials refused", ScriptServer::response(401, "Unauthorized"), Expect::FallsBack},
  };
  const std::chrono::milliseconds stall = webdav::stall_time();
  webdav::set_stall_time(std::chrono::milliseconds(500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDrive drive({}, c.whole_tree);
    DepthMemo memo;
    const WalkOptions options{.connections = 4, .depth_infinity = true, .depth_memo = &memo};
    Result<RemoteWalk> walk = walk_remote(drive.client(), "/Z", options);
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_EQ(walk->entries.size(), ScriptedDrive::kFolders * 2u);
    for (int i = 0; i < ScriptedDrive::kFolders; ++i) {
      const std::string folder = "/Z/d" + std::to_string(i);
      const std::optional<webdav::RemoteEntry> listed = walk->entries.find(folder);
      const std::optional<webdav::RemoteEntry> file = walk->entries.find(folder + "/f.txt");
      ASSERT_TRUE(listed && file) << folder;
      EXPECT_TRUE(listed->is_dir) << folder;
      EXPECT_EQ(file->size, 1u) << folder;
    }
    EXPECT_EQ(walk->whole_tree, c.expect == Expect::OneRequest);
    EXPECT_EQ(memo.declined(drive.host()), c.expect == Expect::Declined);
    EXPECT_EQ(drive.whole_tree_listings(), 1u);
    const std::size_t requests = c.expect == Expect::OneRequest ? 1u : 2u + ScriptedDrive::kFolders;
    EXPECT_EQ(walk->requests, requests);
    EXPECT_EQ(drive.listings(), requests);

    // A declined host is not asked again; the others are, at every walk.
    Result<RemoteWalk> again = walk_remote(drive.client(), "/Z", options);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(comparable(again->entries), comparable(walk->entries));
    EXPECT_EQ(drive.whole_tree_listings(), c.expect == Expect::Declined ? 1u : 2u);
  }
  webdav::set_stall_time(stall);
}

TEST(RemoteWalkTest, StopRequestEndsTheWalkWithoutFurtherRequests) {
  const std::string zone = vault::vault().writable_zone + "/walk-stop";
  write_tree(zone);
  Result<webdav::WebDavClient> client = webdav::WebDavClient::create(
      vault::vault().webdav_url, vault::vault().username, vault::vault().token);
  ASSERT_TRUE(client) << client.error().message();

  std::stop_source stop;
  std::atomic<int> listings{0};
  std::atomic<int> after_stop{0};
  log::set_level(log::Level::Debug);  // successful listings are debug records
  const int hook = log::add_sink([&](log::Level, std::string_view, std::string_view message) {
    if (!message.starts_with("PROPFIND") || message.find(" → ") == std::string_view::npos) return;
    if (stop.stop_requested()) ++after_stop;
    if (++listings == 10) stop.request_stop();
  });
  // The pass sends through a client that gives up on the same token.
  Result<RemoteWalk> walk = walk_remote(client->with_stop(stop.get_token()), zone,
                                        {.connections = 4, .stop = stop.get_token()});
  log::remove_sink(hook);
  log::set_level(log::Level::Info);

  ASSERT_FALSE(walk) << "a stopped walk is not a complete listing";
  EXPECT_EQ(walk.error().message(), webdav::interrupted_error().message());
  // Only the listings already in flight when the stop came may still answer.
  EXPECT_LE(after_stop.load(), 3);
  EXPECT_LT(listings.load(), 20);
  vault::remove_remote(zone);
}

}  // namespace
}  // namespace ombrix::sync
