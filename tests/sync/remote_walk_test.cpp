// The walk of a zone with several listings in flight: against every WebDAV server we support, it
// finds exactly the tree that is there, the same with one connection as with four; against a
// scripted drive, a folder that cannot be listed leaves only its own subtree out, and the errors
// that must end the walk do; a stop request ends it without another request.
#include "sync/remote_walk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "log.hpp"
#include "support/dav_servers.hpp"
#include "support/vault.hpp"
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
  for (const std::size_t connections : {1u, 4u, 4u}) {
    SCOPED_TRACE(connections);
    Result<RemoteWalk> walk = walk_remote(*client, zone, {.connections = connections});
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_TRUE(walk->unlisted.empty());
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
  explicit ScriptedDrive(std::map<std::string, std::string> answers)
      : answers_(std::move(answers)),
        server_([this](const vault::RecordedRequest& request) { return answer(request); }) {}

  webdav::WebDavClient client() const {
    Result<webdav::WebDavClient> client = webdav::WebDavClient::create(server_.url(), "u", "p");
    EXPECT_TRUE(client);
    return *client;
  }
  std::size_t listings() const { return server_.requests().size(); }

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
