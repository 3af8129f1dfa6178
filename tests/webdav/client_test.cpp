// WebDavClient against a scripted loopback server: URLs, credentials, the log line, the status
// table over the wire, listing, transfers, and the kept-alive connections shared by copies.
#include "webdav/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "webdav/charset.hpp"
#include "webdav/print_error.hpp"
#include "webdav/propfind.hpp"
#include "webdav/script_server.hpp"

namespace ombrix::webdav {
namespace {

using ::ombrix::testing::LogCapture;
using ::ombrix::testing::RecordedRequest;
using ::ombrix::testing::ScriptServer;
using ::ombrix::testing::TempDir;

// Credentials every client in this file is built with; several tests search error texts and log
// records for the password to check that it never shows up there.
constexpr const char* kUser = "marie@example.org";
constexpr const char* kPassword = "dev-token-Secret-42";
// Base64 of "marie@example.org:dev-token-Secret-42".
constexpr const char* kBasic = "Basic bWFyaWVAZXhhbXBsZS5vcmc6ZGV2LXRva2VuLVNlY3JldC00Mg==";

// Creates a client on the given base URL with the fixed credentials. If creation fails,
// EXPECT_TRUE records the failure with the error's diagnostic, so the calling test shows why the
// URL was refused.
WebDavClient client_for(const std::string& base) {
  auto client = WebDavClient::create(base, kUser, kPassword);
  EXPECT_TRUE(client) << client.error().diagnostic();
  return *client;
}

// Wraps response elements in a multistatus document whose D prefix is bound to the DAV: namespace,
// the shape the listing code reads from a 207 answer. An empty argument gives an empty listing.
std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">" + responses +
         "</D:multistatus>";
}

// Builds one response element for href. Resourcetype holds a collection child only when folder is
// true, and extra goes inside the same prop. No status element is written, yet the listing tests
// still accept such entries as trusted.
std::string response_xml(const std::string& href, bool folder, const std::string& extra = {}) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype>" +
         (folder ? "<D:collection/>" : "") + "</D:resourcetype>" + extra +
         "</D:prop></D:propstat></D:response>";
}

// A loopback port with nothing listening on it.
int closed_port() {
  // With sin_port left at zero, bind lets the kernel choose a free loopback port. Getsockname
  // reads that port back before the socket is closed, so nothing listens there and a connection to
  // it is refused while no other socket claims it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Address and port are held in network byte order, hence htonl here and ntohs on return.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Plain http is accepted only for loopback hosts: any 127.x.x.x address, localhost in any letter
// case, and [::1], with the scheme matched in any case. Https is accepted for the remote host.
// Hosts that merely begin like a loopback name, other schemes, and unparsable or empty strings are
// refused.
TEST(WebDavClientCreate, ClearHttpOnlyToLoopback) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://drive.ombrix.example", true},
      {"https://drive.ombrix.example/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.42.0.3/", true},
      {"http://localhost:1", true},
      {"http://LocalHost", true},
      {"http://[::1]:9000", true},
      {"HTTP://127.0.0.1", true},
      {"http://drive.ombrix.example", false},
      {"http://192.168.1.10", false},
      {"http://10.0.0.1:80", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://127.0.0.1.nip.example", false},
      {"http://localhost.evil.example", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = WebDavClient::create(c.url, kUser, kPassword);
    EXPECT_EQ(client.has_value(), c.accepted);
    // A refused URL must fail with kind Other and a text starting with the client prefix, and that
    // text must hold no copy of the password.
    if (!client) {
      EXPECT_EQ(client.error().kind(), ErrorKind::Other);
      EXPECT_TRUE(client.error().text().starts_with("client HTTP : ")) << client.error().text();
      EXPECT_EQ(client.error().text().find(kPassword), std::string::npos);
    }
  }
}

// Each path segment is percent-encoded from UTF-8: é becomes %C3%A9, a space %20, # %23 and ? %3F.
// Slashes are kept as given, doubled ones included. An empty path names the root, and any trailing
// slashes of the base are dropped.
TEST(WebDavClientUrl, EncodesSegmentsAndIgnoresTrailingSlashesOfTheBase) {
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/", "https://drive.ombrix.example/"},
      {"", "https://drive.ombrix.example/"},
      {"/Famille/Relevé mai.pdf", "https://drive.ombrix.example/Famille/Relev%C3%A9%20mai.pdf"},
      {"Famille/x", "https://drive.ombrix.example/Famille/x"},
      {"/a//b/", "https://drive.ombrix.example/a//b/"},
      {"/Famille/#1 ?.txt", "https://drive.ombrix.example/Famille/%231%20%3F.txt"},
  };
  // Both bases must normalise to the same base_url, so each path case is checked against one
  // expected URL for both.
  for (const char* base : {"https://drive.ombrix.example", "https://drive.ombrix.example///"}) {
    const WebDavClient client = client_for(base);
    EXPECT_EQ(client.base_url(), "https://drive.ombrix.example");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(base) + " " + c.path);
      EXPECT_EQ(client.url(c.path), c.url);
    }
  }
}

// One MKCOL per row. 2xx codes succeed, some codes map to named errors, and any other code,
// redirects and 304 included, becomes AppError::http with that code. The status is atomic because
// the server answers on its own thread while the test changes it.
TEST(WebDavSend, StatusTableOverTheWire) {
  std::atomic<int> status{200};
  ScriptServer server([&](const RecordedRequest&) {
    const int code = status.load();
    // The 302 carries a Location header, so a followed redirect would show up as a second request
    // in the count below.
    if (code == 302) {
      return ScriptServer::response(302, "Found", {{"Location", "/elsewhere"}}, "moved");
    }
    // The reason phrase is always "Whatever", yet the expected lines name standard phrases such as
    // "404 Not Found". The logged status line is therefore composed from the code, not copied from
    // the server's head.
    return ScriptServer::response(code, "Whatever", {}, "<html>body of the answer</html>");
  });
  const WebDavClient client = client_for(server.url());
  const struct {
    int status;
    const char* logged;
    std::optional<AppError> error;
  } cases[] = {
      {200, "200 OK", std::nullopt},
      {201, "201 Created", std::nullopt},
      {204, "204 No Content", std::nullopt},
      {207, "207 Multi-Status", std::nullopt},
      {302, "302 Found", AppError::http(302)},
      {304, "304 Not Modified", AppError::http(304)},
      {400, "400 Bad Request", AppError::http(400)},
      {401, "401 Unauthorized", AppError::unauthorized()},
      {403, "403 Forbidden", AppError::read_only()},
      {404, "404 Not Found", AppError::not_found()},
      {405, "405 Method Not Allowed", AppError::already_exists()},
      {409, "409 Conflict", AppError::missing_parent()},
      {410, "410 Gone", AppError::http(410)},
      {412, "412 Precondition Failed", AppError::already_exists()},
      {423, "423 Locked", AppError::locked()},
      {500, "500 Internal Server Error", AppError::http(500)},
      {503, "503 Service Unavailable", AppError::http(503)},
      {507, "507 Insufficient Storage", AppError::quota_exceeded()},
  };
  // Counts the calls made so far. After each call it is compared with the server's request count
  // to show that one call sends exactly one request.
  std::size_t sent = 0;
  // Success lines are emitted only at Debug, so the level must be lowered before capturing for the
  // one-record assertion to hold on success rows.
  log::set_level(log::Level::Debug);  // successes are debug records
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    // A fresh capture per row, so records() holds only the line of this row's request.
    LogCapture logs;
    const Status result = client.mkcol("/Famille/Nouveau dossier");
    ++sent;
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // Every error about the target names its drive path, decoded; a refused token does not.
      const std::string named =
          c.error->kind() == ErrorKind::Unauthorized ? "" : "/Famille/Nouveau dossier";
      EXPECT_EQ(result.error().path(), named);
      if (!named.empty()) {
        EXPECT_TRUE(result.error().message().ends_with(" : " + named));
      }
      // The detail names the request and the server's status line; the sentence does not.
      EXPECT_EQ(result.error().detail(),
                "MKCOL " + server.url() + "/Famille/Nouveau%20dossier/ → " + c.logged);
      EXPECT_EQ(result.error().message().find(c.logged), std::string::npos);
    } else {
      EXPECT_TRUE(result) << result.error().diagnostic();
    }
    const std::string line = "MKCOL " + server.url() + "/Famille/Nouveau%20dossier/ → " + c.logged;
    // Exactly one record per request, on the webdav target, at Info for failures and Debug for
    // successes.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, line);
    EXPECT_EQ(logs.records()[0].target, "ombrix_desktop_lib::webdav");
    EXPECT_EQ(logs.records()[0].level, c.error ? log::Level::Info : log::Level::Debug);
    // The redirect is not followed: the server saw one request per call.
    EXPECT_EQ(server.requests().size(), sent);
  }
}

// An idle instance lists every folder of the zone each minute, and a first pass makes a request
// or two per file: successful requests are debug records; failures stay in the information
// level's log (each pass's start, plan and end are there too).
TEST(WebDavSend, SuccessfulRequestsAreDebugRecordsAndFailuresInformation) {
  // The same server serves every row and only the status changes, so the level is shown to follow
  // the status alone, whatever the method.
  std::atomic<int> status{200};
  ScriptServer server([&](const RecordedRequest&) {
    return ScriptServer::response(status.load(), "Whatever", {}, "");
  });
  const WebDavClient client = client_for(server.url());
  log::set_level(log::Level::Debug);
  const struct {
    const char* method;
    int status;
    log::Level level;
  } cases[] = {
      {"PROPFIND", 207, log::Level::Debug}, {"OPTIONS", 200, log::Level::Debug},
      {"GET", 200, log::Level::Debug},      {"HEAD", 200, log::Level::Debug},
      {"PROPFIND", 404, log::Level::Info},  {"GET", 503, log::Level::Info},
      {"PUT", 201, log::Level::Debug},      {"DELETE", 204, log::Level::Debug},
      {"MKCOL", 201, log::Level::Debug},    {"MOVE", 201, log::Level::Debug},
      {"PUT", 412, log::Level::Info},       {"DELETE", 423, log::Level::Info},
      {"MOVE", 500, log::Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    status = c.status;
    LogCapture logs;
    (void)client.send(client.request(c.method, "/Famille"));
    // Matching on method, URL and arrow picks this request's line out of any other record the call
    // produces.
    const auto lines = logs.matching(std::string(c.method) + " " + server.url() + "/Famille → ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
  }
  // Restores Info so later tests start from the usual level.
  log::set_level(log::Level::Info);
}

// The server answers OPTIONS with an Allow header. The lookup with "allow" in lower case below
// shows that header names are matched without regard to case.
TEST(WebDavSend, CarriesBasicCredentialsAndUserAgentAndNeverLogsThem) {
  ScriptServer server([](const RecordedRequest&) {
    return ScriptServer::response(200, "OK", {{"Allow", "OPTIONS, GET, PUT"}});
  });
  const WebDavClient client = client_for(server.url());
  LogCapture logs;
  auto response = client.send(client.request("OPTIONS", "/Famille"));
  ASSERT_TRUE(response) << response.error().diagnostic();
  EXPECT_EQ(response->header("allow"), "OPTIONS, GET, PUT");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "OPTIONS");
  EXPECT_EQ(seen.target, "/Famille");
  // Authorization must equal kBasic exactly, and User-Agent must equal the fixed product string.
  EXPECT_EQ(seen.header("Authorization"), kBasic);
  EXPECT_EQ(seen.header("User-Agent"), "OmbrixDesktop/0.2.0");
  // No record may contain the password or the opening characters of the encoded credentials in
  // kBasic.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kPassword), std::string::npos);
    EXPECT_EQ(record.message.find("bWFyaWVA"), std::string::npos);
  }
}

TEST(WebDavSend, TransportFailuresAreNetworkAndBadRequestsOther) {
  // Targets a port nothing listens on, so the call fails in transport before any HTTP exchange
  // happens.
  const WebDavClient unreachable = client_for("http://127.0.0.1:" + std::to_string(closed_port()));
  const Status refused = unreachable.mkcol("/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
  EXPECT_FALSE(refused.error().text().empty());
  // One French sentence for the user; libcurl's words and the request are the detail.
  EXPECT_EQ(refused.error().message(), "Le coffre est injoignable : vérifiez la connexion.");
  // The detail is the transport text, an em dash, then the method and folder URL. The fragment
  // "onnect" matches the word whether or not it starts with a capital.
  EXPECT_EQ(refused.error().detail(),
            refused.error().text() + " — MKCOL " + unreachable.base_url() + "/x/");
  EXPECT_NE(refused.error().detail().find("onnect"), std::string::npos) << refused.error().detail();

  ScriptServer server([](const RecordedRequest&) { return ScriptServer::response(200, "OK"); });
  const WebDavClient client = client_for(server.url());
  // A header value containing a newline cannot travel as one header line. The request is refused
  // locally with kind Other, and the server receives nothing.
  Request bad = client.request("MOVE", "/a");
  bad.header("Destination", "line\nbreak");
  auto invalid = client.send(std::move(bad));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(invalid.error().text().starts_with("requête invalide : ")) << invalid.error().text();
  EXPECT_TRUE(server.requests().empty());
}

// The body is 50,000 bytes of a repeating a–z pattern. on_response must run first, with the
// Content-Length, before any chunk arrives.
TEST(WebDavGet, StreamsTheBodyChunkByChunk) {
  std::string content;
  for (int i = 0; i < 50'000; ++i) content += static_cast<char>('a' + i % 26);
  ScriptServer server(
      [&](const RecordedRequest&) { return ScriptServer::response(200, "OK", {}, content); });
  const WebDavClient client = client_for(server.url());
  std::optional<std::uint64_t> announced;
  std::string received;
  int chunks = 0;
  ResponseHandler handler;
  handler.on_response = [&](const Response& response) {
    announced = response.content_length();
    return ok();
  };
  handler.on_chunk = [&](std::string_view chunk) {
    EXPECT_TRUE(announced.has_value()) << "the head comes before the body";
    received.append(chunk);
    ++chunks;
    return ok();
  };
  // Joined together, the chunks must equal the body, and the announced length must equal its size.
  auto response = client.get("/Famille/big.bin", handler);
  ASSERT_TRUE(response) << response.error().diagnostic();
  EXPECT_EQ(announced, content.size());
  EXPECT_EQ(received, content);
  EXPECT_GE(chunks, 1);

  // An error of the caller stops the transfer and comes back as it is.
  handler.on_chunk = [](std::string_view) -> Status { return AppError::other("disque plein"); };
  auto stopped = client.get("/Famille/big.bin", handler);
  ASSERT_FALSE(stopped);
  // The error the handler returned comes back unchanged, not wrapped as a network or HTTP error.
  EXPECT_EQ(stopped.error(), AppError::other("disque plein"));
}

// The head promises 1,000 bytes, but only 13 follow before the server closes. The short body is a
// Network error, and the 13 bytes that did arrive still reach the handler.
TEST(WebDavGet, BodyBrokenOffIsNetwork) {
  ScriptServer server([](const RecordedRequest&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly a little");
  });
  const WebDavClient client = client_for(server.url());
  std::string received;
  ResponseHandler handler;
  handler.on_chunk = [&](std::string_view chunk) {
    received.append(chunk);
    return ok();
  };
  auto response = client.get("/a", handler);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::Network);
  EXPECT_EQ(received, "only a little");
}

// A 1,000,000-byte file whose bytes cycle through 251 values. A misplaced or repeated block would
// therefore change the content compared below.
TEST(WebDavPut, StreamsTheFileInLargeBlocksWithItsLength) {
  ScriptServer server(
      [](const RecordedRequest&) { return ScriptServer::response(201, "Created"); });
  const WebDavClient client = client_for(server.url());
  TempDir dir;
  std::string content;
  for (int i = 0; i < 1'000'000; ++i) content += static_cast<char>(i % 251);
  ombrix::testing::write_file(dir / "data.bin", content);
  ombrix::testing::write_file(dir / "empty.bin", "");

  std::vector<std::size_t> chunk_sizes;
  std::string observed;
  const Status put =
      client.put("/Famille/Relevé #3.bin", dir / "data.bin", [&](std::string_view chunk) {
        chunk_sizes.push_back(chunk.size());
        observed.append(chunk);
      });
  ASSERT_TRUE(put) << put.error().diagnostic();
  EXPECT_EQ(observed, content);
  // One read per block: every block but the last is at least 64 KiB.
  ASSERT_FALSE(chunk_sizes.empty());
  for (std::size_t i = 0; i + 1 < chunk_sizes.size(); ++i) EXPECT_GE(chunk_sizes[i], 64u * 1024);
  // Bounds the block count: 1,000,000 / 65,536 is 15 in integer division, so at most 16 blocks.
  // With blocks of exactly 64 KiB, for example, the last one holds the remaining 16,960 bytes.
  EXPECT_LE(chunk_sizes.size(), content.size() / (64 * 1024) + 1);

  // What the upload read from the opened file: its length and time at that moment.
  std::filesystem::last_write_time(
      dir / "empty.bin", std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  OpenedFile opened;
  // No chunk callback here. Opened receives the length, the kind and the modification time of the
  // file as it was opened.
  const Status empty = client.put("/Famille/empty.bin", dir / "empty.bin", {}, &opened);
  ASSERT_TRUE(empty) << empty.error().diagnostic();
  EXPECT_EQ(opened.size, 0u);
  EXPECT_TRUE(opened.regular);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "empty.bin").c_str(), &info), 0);
  // Only whole seconds are compared: st_mtim.tv_sec against opened.mtime.
  EXPECT_EQ(opened.mtime, info.st_mtim.tv_sec);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/Famille/Relev%C3%A9%20%233.bin");
  // Content-Length carries the file length, "0" for the empty file, and the body the server
  // received matches byte for byte.
  EXPECT_EQ(requests[0].header("Content-Length"), "1000000");
  EXPECT_EQ(requests[0].body, content);
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
  EXPECT_EQ(requests[1].body, "");
}

// Each local failure is reported before any request is sent, as the empty request list at the end
// confirms.
TEST(WebDavPut, UnreadableLocalFileFailsBeforeAnyRequest) {
  ScriptServer server(
      [](const RecordedRequest&) { return ScriptServer::response(201, "Created"); });
  const WebDavClient client = client_for(server.url());
  TempDir dir;
  const auto missing = dir / "absent.txt";
  const Status put = client.put("/Famille/absent.txt", missing);
  ASSERT_FALSE(put);
  // A missing file gives a local error built from ENOENT, the read operation and the path, and its
  // kind is LocalNotFound.
  EXPECT_EQ(put.error(), AppError::local(ENOENT, LocalOp::Read, missing.string()));
  EXPECT_EQ(put.error().kind(), ErrorKind::LocalNotFound);
  // A directory fails the same read with EISDIR.
  const Status folder = client.put("/Famille/dir", dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), AppError::local(EISDIR, LocalOp::Read, dir.path().string()));
  // A named pipe with no writer would block an ordinary open (and the pass with it) forever.
  const auto pipe = dir / "tube";
  // Creates the pipe, owner read and write, with no process writing to it. The upload must reject
  // it as not a regular file.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const Status fifo = client.put("/Famille/tube", pipe);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), AppError::other("lecture de " + pipe.string() +
                                          " : ce n'est pas un fichier ordinaire"));
  EXPECT_TRUE(server.requests().empty());
}

// The base is given with a trailing slash, yet Destination has a single slash before the path. It
// is the absolute URL, built with the same encoding as request targets.
TEST(WebDavMove, DestinationIsBuiltLikeRequestUrls) {
  ScriptServer server(
      [](const RecordedRequest&) { return ScriptServer::response(201, "Created"); });
  const WebDavClient client = client_for(server.url() + "/");
  // Passing false sends Overwrite: F, and true sends Overwrite: T.
  ASSERT_TRUE(client.move_to("/Famille/a b.txt", "/Famille/Été ?#.txt", false));
  ASSERT_TRUE(client.move_to("/Famille/x", "/Famille/y", true));
  ASSERT_TRUE(client.remove("/Famille/y"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "MOVE");
  EXPECT_EQ(requests[0].target, "/Famille/a%20b.txt");
  EXPECT_EQ(requests[0].header("Destination"),
            server.url() + "/Famille/%C3%89t%C3%A9%20%3F%23.txt");
  EXPECT_EQ(requests[0].header("Overwrite"), "F");
  EXPECT_EQ(requests[1].header("Overwrite"), "T");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].target, "/Famille/y");
}

// Folders are named as collections, with the trailing "/" (some servers refuse MKCOL, DELETE and
// MOVE of a folder without it, or redirect), files never; drive paths keep no trailing "/".
TEST(WebDavFolderUrls, FolderTargetsEndWithASlashAndFilesNever) {
  // PROPFIND is answered with a 200 collection entry for the requested target itself, so the
  // listing passes its checks. Every other method gets 201.
  ScriptServer server([](const RecordedRequest& request) {
    if (request.method == "PROPFIND") {
      // The listed folder's own entry: a listing without it is not trusted.
      return ScriptServer::response(
          207, "Multi-Status", {},
          multistatus("<D:response><D:href>" + request.target +
                      "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
                      "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                      "</D:propstat></D:response>"));
    }
    return ScriptServer::response(201, "Created");
  });
  const WebDavClient client = client_for(server.url() + "/");
  const std::string base = server.url();
  struct Case {
    const char* what;
    // Each client call is wrapped as a bool success, so one loop checks every operation alike.
    std::function<bool()> call;
    const char* method;
    std::string target;
    std::optional<std::string> destination;
  };
  const std::vector<Case> cases = {
      {"mkcol", [&] { return bool(client.mkcol("/Famille/Été 2024")); }, "MKCOL",
       "/Famille/%C3%89t%C3%A9%202024/", std::nullopt},
      {"move_folder",
       [&] { return bool(client.move_folder("/Famille/a b", "/Famille/c#d", false)); }, "MOVE",
       "/Famille/a%20b/", base + "/Famille/c%23d/"},
      {"remove_folder", [&] { return bool(client.remove_folder("/Famille/a b")); }, "DELETE",
       "/Famille/a%20b/", std::nullopt},
      {"listing", [&] { return bool(client.propfind("/Famille/Relevés", 1)); }, "PROPFIND",
       "/Famille/Relev%C3%A9s/", std::nullopt},
      {"listing of the root", [&] { return bool(client.propfind("/", 1)); }, "PROPFIND", "/",
       std::nullopt},
      {"listing asked with a slash", [&] { return bool(client.propfind("/Famille/", 1)); },
       "PROPFIND", "/Famille/", std::nullopt},
      {"options of a zone",
       [&] { return bool(client.send(client.folder_request("OPTIONS", "/Famille"))); }, "OPTIONS",
       "/Famille/", std::nullopt},
      {"stat", [&] { return bool(client.stat("/Famille/a.txt")); }, "PROPFIND", "/Famille/a.txt",
       std::nullopt},
      {"move_to", [&] { return bool(client.move_to("/Famille/a.txt", "/Famille/b.txt", false)); },
       "MOVE", "/Famille/a.txt", base + "/Famille/b.txt"},
      {"remove", [&] { return bool(client.remove("/Famille/b.txt")); }, "DELETE", "/Famille/b.txt",
       std::nullopt},
  };
  // Each case sends exactly one request, so requests[i] is the one made by case i. Destination is
  // nullopt where the header is absent.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.call());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].method, c.method);
    EXPECT_EQ(requests[i].target, c.target);
    EXPECT_EQ(requests[i].header("Destination"), c.destination);
  }
  // folder_url adds the trailing slash and keeps the root as a single slash; url leaves a folder
  // path without one.
  EXPECT_EQ(client.folder_url("/Famille"), base + "/Famille/");
  EXPECT_EQ(client.folder_url("/"), base + "/");
  EXPECT_EQ(client.url("/Famille"), base + "/Famille");
}

// A MOVE or DELETE answered 207 Multi-Status lists the members that failed: such an answer is
// that failure, not a success (lighttpd answers a folder MOVE onto an existing target this way).
TEST(WebDavChanges, MultiStatusAnswersFailWithTheirFirstFailedMember) {
  // The first failing member decides the error, with the same mapping as the status table: 412
  // already_exists, 423 locked, 403 read_only. Lower-case prefixes, no prefix at all, and a status
  // line starting after a newline and spaces are all read.
  struct Case {
    const char* what;
    std::string body;
    std::optional<AppError> error;  // none: success
  };
  const std::vector<Case> cases = {
      {"412 inside",
       multistatus("<D:response><D:href>/F/A/</D:href><D:status>HTTP/1.1 412 "
                   "Precondition Failed</D:status></D:response>"),
       AppError::already_exists()},
      {"a success then a lock",
       multistatus("<D:response><D:href>/F/A/x</D:href><D:status>HTTP/1.1 200 "
                   "OK</D:status></D:response><d:response><d:href>/F/A/verrou</d:href><d:status>\n"
                   "  HTTP/1.1 423 Locked</d:status></d:response>"),
       AppError::locked()},
      {"a refused member",
       multistatus("<response><href>/F/A/y</href><status>HTTP/1.1 403 "
                   "Forbidden</status></response>"),
       AppError::read_only()},
      {"only successes",
       multistatus("<D:response><D:href>/F/A/</D:href><D:status>HTTP/1.1 204 "
                   "No Content</D:status></D:response>"),
       std::nullopt},
      {"an empty multistatus", multistatus(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server per case. The lambda captures c by reference, which stays valid because cases
    // outlives the loop.
    ScriptServer server([&c](const RecordedRequest&) {
      return ScriptServer::response(207, "Multi-Status",
                                    {{"Content-Type", "application/xml; charset=utf-8"}}, c.body);
    });
    const WebDavClient client = client_for(server.url());
    // All four changes, folder and file moves and removals, must read the same body the same way.
    const Status results[] = {client.move_folder("/F/A", "/F/B", false),
                              client.move_to("/F/a.txt", "/F/b.txt", false),
                              client.remove_folder("/F/A"), client.remove("/F/a.txt")};
    for (const Status& result : results) {
      if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *c.error);
      } else {
        EXPECT_TRUE(result) << result.error().diagnostic();
      }
    }
  }
}

// Depth 1 drops the listed folder's own entry and keeps only its children. Depth 0 returns every
// entry the server sent, here both, with the folder first.
TEST(WebDavPropfind, SendsTheBodyAndDepthAndDropsTheFolderAtDepthOne) {
  ScriptServer server([](const RecordedRequest&) {
    return ScriptServer::response(
        207, "Multi-Status", {{"Content-Type", "application/xml; charset=utf-8"}},
        multistatus(response_xml("/Famille/", true) + response_xml("/Famille/a.txt", false)));
  });
  const WebDavClient client = client_for(server.url());
  auto children = client.propfind("/Famille", 1);
  ASSERT_TRUE(children) << children.error().diagnostic();
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].path, "/Famille/a.txt");
  auto itself = client.propfind("/Famille/", 0);
  ASSERT_TRUE(itself) << itself.error().diagnostic();
  ASSERT_EQ(itself->size(), 2u);
  // The folder's path comes back without its trailing slash, even when asked with one.
  EXPECT_EQ((*itself)[0].path, "/Famille");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PROPFIND");
  EXPECT_EQ(requests[0].header("Depth"), "1");
  EXPECT_EQ(requests[1].header("Depth"), "0");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/xml; charset=utf-8");
  // The body must equal PROPFIND_BODY, sent with the XML content type, the depth header and the
  // credentials.
  EXPECT_EQ(requests[0].body, PROPFIND_BODY);
  EXPECT_EQ(requests[0].header("Authorization"), kBasic);
}

// Only a 207 is a listing: a 200 is some page from a server or proxy that ignored the method, and
// read as a listing it would make every item look deleted.
TEST(WebDavPropfind, OnlyAMultiStatusIsAListing) {
  // Starts at 204. The test then switches the server through the refused codes, then to 207, then
  // to 404.
  std::atomic<int> status{204};
  ScriptServer server([&](const RecordedRequest&) {
    return ScriptServer::response(status.load(), "X", {},
                                  multistatus(response_xml("/", true) + response_xml("/a", false)));
  });
  const WebDavClient client = client_for(server.url());
  const struct {
    int status;
    const char* message;
  } refused[] = {
      {204, "PROPFIND a répondu 204 No Content au lieu de 207"},
      {200, "PROPFIND a répondu 200 OK au lieu de 207"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.status);
    status = c.status;
    auto listing = client.propfind("/", 1);
    ASSERT_FALSE(listing);
    // The protocol error's message names the status line received and the 207 that was expected.
    EXPECT_EQ(listing.error(), AppError::protocol(c.message));
  }
  status = 207;
  auto listing = client.propfind("/", 1);
  ASSERT_TRUE(listing) << listing.error().diagnostic();
  // The root's own entry is dropped, leaving the one file.
  EXPECT_EQ(listing->size(), 1u);
  status = 404;
  // A 404 on stat is a not_found error, unlike the empty 207 answer later, which stat reads as no
  // entry.
  auto missing = client.stat("/a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::not_found());
}

// A listing that cannot be trusted fails with Protocol instead of reading as "these items are
// gone": the folder's own entry missing, an item whose properties the server refused, or a
// response that is itself an error. A property the server simply lacks (404) is no such case.
TEST(WebDavPropfind, UntrustedListingsAreRefused) {
  const std::string folder = response_xml("/Famille/", true);
  // Builds a response whose only propstat carries the given properties and status line, so each
  // status can be judged on its own.
  auto propstat = [](const std::string& href, const std::string& props, const std::string& line) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
           "</D:prop><D:status>" + line + "</D:status></D:propstat></D:response>";
  };
  // A file whose main propstat is 200 with length 3, plus a displayname propstat at 404: a merely
  // absent property, which is tolerated.
  const std::string file_ok =
      "<D:response><D:href>/Famille/a.txt</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>3</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
      "</D:propstat><D:propstat><D:prop><D:displayname/></D:prop><D:status>HTTP/1.1 404 Not "
      "Found</D:status></D:propstat></D:response>";
  // Doubled slashes in the folder's href still name the listed folder. A 404 is tolerated on
  // displayname but refused on resourcetype.
  const struct {
    const char* name;
    std::string body;
    bool trusted;
  } cases[] = {
      {"folder and file, displayname missing (404)", folder + file_ok, true},
      {"empty multistatus", "", false},
      {"children without the folder itself", file_ok, false},
      {"another folder's entry instead", response_xml("/Autre/", true) + file_ok, false},
      {"a doubled slash still names the folder", response_xml("//Famille//", true) + file_ok, true},
      {"resourcetype refused (403)",
       folder + propstat("/Famille/b.txt", "<D:resourcetype/>", "HTTP/1.1 403 Forbidden"), false},
      {"resourcetype not found (404)",
       folder + propstat("/Famille/b.txt", "<D:resourcetype/>", "HTTP/1.1 404 Not Found"), false},
      {"length failed (500)",
       folder + propstat("/Famille/b.txt", "<D:getcontentlength/>",
                         "HTTP/1.1 500 Internal Server Error"),
       false},
      {"unreadable propstat status", folder + propstat("/Famille/b.txt", "<D:getetag/>", "n/a"),
       false},
      {"response that is itself an error",
       folder + "<D:response><D:href>/Famille/c.txt</D:href><D:status>HTTP/1.1 403 "
                "Forbidden</D:status></D:response>",
       false},
  };
  // The test writes body and the server thread reads it, so both sides take the mutex.
  std::string body;
  std::mutex mutex;
  ScriptServer server([&](const RecordedRequest&) {
    std::scoped_lock lock(mutex);
    return ScriptServer::response(207, "Multi-Status", {}, multistatus(body));
  });
  const WebDavClient client = client_for(server.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::scoped_lock lock(mutex);
      body = c.body;
    }
    auto listing = client.propfind("/Famille", 1);
    // Every trusted case must yield the same single child with size 3. Every other case must give
    // a Protocol error, not a shorter listing.
    if (c.trusted) {
      ASSERT_TRUE(listing) << listing.error().diagnostic();
      ASSERT_EQ(listing->size(), 1u);
      EXPECT_EQ((*listing)[0].path, "/Famille/a.txt");
      EXPECT_EQ((*listing)[0].size, 3u);
    } else {
      ASSERT_FALSE(listing);
      EXPECT_EQ(listing.error().kind(), ErrorKind::Protocol) << listing.error().diagnostic();
    }
  }
}

// Conditional writes: If-None-Match for a new file, If-Match with a strong tag, the WebDAV If
// header with a weak one (which If-Match would never match), nothing without a condition.
TEST(WebDavWrites, PreconditionsBecomeHeaders) {
  // Every PUT answer carries an ETag, so the answered output can be checked. Other methods get
  // 204.
  ScriptServer server([](const RecordedRequest& request) {
    if (request.method == "PUT")
      return ScriptServer::response(201, "Created", {{"ETag", "\"3-abc\""}});
    return ScriptServer::response(204, "No Content");
  });
  const WebDavClient client = client_for(server.url());
  TempDir dir;
  ::ombrix::testing::write_file(dir / "a.txt", "abc");
  // Receives the ETag from the PUT's answer, quotes included.
  std::optional<std::string> answered;
  // The arguments after the local file are: no chunk callback, no opened record, the precondition,
  // then where to store the answered tag.
  ASSERT_TRUE(
      client.put("/Z/a.txt", dir / "a.txt", {}, nullptr, Precondition::absent(), &answered));
  EXPECT_EQ(answered, "\"3-abc\"");
  ASSERT_TRUE(
      client.put("/Z/a.txt", dir / "a.txt", {}, nullptr, Precondition::version("\"3-abc\"")));
  // A weak tag goes into the If header as the target's absolute URL in angle brackets, followed by
  // the tag in square brackets inside parentheses.
  ASSERT_TRUE(client.remove("/Z/a.txt", Precondition::version("W/\"3-abc\"")));
  ASSERT_TRUE(client.move_to("/Z/a.txt", "/Z/b.txt", false, Precondition::version("\"x\"")));
  // version(nullopt) sends no condition at all, the same as calling without one.
  ASSERT_TRUE(client.remove("/Z/b.txt", Precondition::version(std::nullopt)));
  ASSERT_TRUE(client.remove("/Z/c.txt"));

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  const struct {
    const char* name;
    std::optional<std::string> if_match, if_none_match, if_state;
  } expected[] = {
      {"PUT of a new file", std::nullopt, "*", std::nullopt},
      {"PUT over a strong tag", "\"3-abc\"", std::nullopt, std::nullopt},
      {"DELETE of a weak tag", std::nullopt, std::nullopt,
       "<" + server.url() + "/Z/a.txt> ([W/\"3-abc\"])"},
      {"MOVE of a strong tag", "\"x\"", std::nullopt, std::nullopt},
      {"DELETE without a known tag", std::nullopt, std::nullopt, std::nullopt},
      {"DELETE without condition", std::nullopt, std::nullopt, std::nullopt},
  };
  // Requests arrive in call order, so row i of expected describes request i. Each header lookup is
  // nullopt when the header is absent.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(requests[i].header("If-Match"), expected[i].if_match);
    EXPECT_EQ(requests[i].header("If-None-Match"), expected[i].if_none_match);
    EXPECT_EQ(requests[i].header("If"), expected[i].if_state);
  }
}

// The server declares ISO-8859-1 in a quoted charset parameter. Names must come back as UTF-8, and
// the debug line of the body must be cut at a whole character.
TEST(WebDavPropfind, DecodesTheCharsetAndLogsAShortenedText) {
  // Latin-1 text, and enough of it that the debug line has to be cut.
  std::string padding;
  for (int i = 0; i < 800; ++i) padding += "\xE9";  // é in Latin-1, two bytes once decoded
  const std::string latin1 =
      multistatus("<!--x" + padding + "-->" +
                  response_xml("/Famille/Relev%C3%A9", false,
                               "<D:displayname>Relev\xE9 \xE9t\xE9</D:displayname>") +
                  response_xml("/Famille/", true));
  ScriptServer server([&](const RecordedRequest&) {
    return ScriptServer::response(207, "Multi-Status",
                                  {{"Content-Type", "text/xml; charset=\"ISO-8859-1\""}}, latin1);
  });
  const WebDavClient client = client_for(server.url());
  // Debug is set only around the call, so the body line is emitted and captured; Info is restored
  // right after.
  log::set_level(log::Level::Debug);
  LogCapture logs;
  auto entries = client.propfind("/Famille", 1);
  log::set_level(log::Level::Info);
  ASSERT_TRUE(entries) << entries.error().diagnostic();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "Relevé été");
  EXPECT_EQ((*entries)[0].path, "/Famille/Relevé");

  const auto listed = logs.matching("PROPFIND /Famille ← ");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].level, log::Level::Debug);
  const std::string shown = listed[0].message.substr(std::string("PROPFIND /Famille ← ").size());
  // 73 ASCII bytes, then two-byte characters: byte 1,400 would split one, so 1,399 are shown.
  EXPECT_EQ(shown.size(), 1399u);
  // to_valid_utf8 returning the text unchanged shows the cut fell between characters, and the last
  // kept character is a whole é.
  EXPECT_EQ(to_valid_utf8(shown), shown);
  EXPECT_TRUE(shown.ends_with("é"));
}

// A multistatus cut off inside a response is a Protocol error. An empty but well-formed
// multistatus makes stat succeed with no entry instead of failing.
TEST(WebDavPropfind, MalformedAnswerAndEmptyListing) {
  std::atomic<bool> malformed{true};
  ScriptServer server([&](const RecordedRequest&) {
    return ScriptServer::response(
        207, "Multi-Status", {},
        malformed ? "<D:multistatus xmlns:D=\"DAV:\"><D:response>" : multistatus(""));
  });
  const WebDavClient client = client_for(server.url());
  auto broken = client.propfind("/", 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Protocol);
  malformed = false;
  auto nothing = client.stat("/a");
  ASSERT_TRUE(nothing) << nothing.error().diagnostic();
  EXPECT_FALSE(nothing->has_value());
}

// Copies of one client share its kept-alive connections, while a client created anew opens its
// own.
TEST(WebDavClientCopies, KeepConnectionsAliveAcrossCopiesAndThreads) {
  ScriptServer server(
      [](const RecordedRequest&) { return ScriptServer::response(201, "Created"); });
  const WebDavClient client = client_for(server.url());
  // Copies used one after the other reuse the one kept-alive connection.
  for (int i = 0; i < 5; ++i) {
    const WebDavClient copy = client;
    ASSERT_TRUE(copy.mkcol("/seq" + std::to_string(i)));
  }
  // Five requests in sequence through five copies needed only one connection.
  EXPECT_EQ(server.connections(), 1);
  // A client built anew has its own connections.
  const WebDavClient other = client_for(server.url());
  ASSERT_TRUE(other.mkcol("/other"));
  EXPECT_EQ(server.connections(), 2);

  // Copies on several threads at once.
  std::atomic<int> failures{0};
  {
    // 4 threads × 25 folders give 100 requests; with the 5 + 1 earlier ones, that makes the 106
    // checked below. The scope ends with the jthreads joined, before the checks run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread captures its own copy by value, so the copies are used at the same time.
      threads.emplace_back([copy = client, t, &failures] {
        for (int i = 0; i < 25; ++i) {
          if (!copy.mkcol("/t" + std::to_string(t) + "/" + std::to_string(i))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests().size(), 5u + 1u + 100u);
  // At most the two earlier connections plus one per thread.
  EXPECT_LE(server.connections(), 2 + 4);
}

// Shortens the stall time for one test and puts the default back afterwards.
class ShortStallTime {
 public:
  explicit ShortStallTime(std::chrono::milliseconds stall) { set_stall_time(stall); }
  ~ShortStallTime() { set_stall_time(kDefaultStallTime); }
  ShortStallTime(const ShortStallTime&) = delete;
  ShortStallTime& operator=(const ShortStallTime&) = delete;
};

// handles_made counts the handles an HttpClient has built. Sequential requests reuse one, a broken
// answer does not spoil it, and concurrent copies need at most one more each.
TEST(HttpClientHandles, OneHandlePerConcurrentExchangeNotPerRequest) {
  ScriptServer server([](const RecordedRequest& request) {
    // One path breaks its answer off: the handle that carried it is still reusable.
    if (request.target == "/cut")
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    return ScriptServer::response(200, "OK", {}, "corps");
  });
  // The cut answer's connection stays open: it fails once nothing more came for the stall time.
  const ShortStallTime short_stall(std::chrono::seconds(3));
  Result<HttpClient> http = HttpClient::create();
  ASSERT_TRUE(http) << http.error().message();
  // GETs path through the given client. Returns the body only for a 200 answer, and "<failed>" for
  // a failure or any other status.
  const auto get = [&server](const HttpClient& client, const std::string& path) {
    std::string body;
    ResponseHandler handler;
    handler.on_chunk = [&body](std::string_view chunk) -> Status {
      body.append(chunk);
      return ok();
    };
    auto answer = client.perform(Request("GET", server.url() + path), handler);
    return answer && answer->status == 200 ? body : std::string("<failed>");
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(*http, "/seq"), "corps");
  EXPECT_EQ(http->handles_made(), 1u);
  // The cut answer gives "<failed>". The same handle then serves /after, and the count stays at
  // one.
  EXPECT_EQ(get(*http, "/cut"), "<failed>");
  EXPECT_EQ(get(*http, "/after"), "corps")
      << "a reused handle carries no option of the last request";
  EXPECT_EQ(http->handles_made(), 1u);

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // with_stop({}) gives a copy with an empty stop token that shares the handles of http.
      threads.emplace_back([&, t, copy = http->with_stop({})] {
        for (int i = 0; i < 25; ++i) {
          if (get(copy, "/t" + std::to_string(t)) != "corps") ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Copies made by with_stop share the handles; each thread needs at most one.
  EXPECT_LE(http->handles_made(), 1u + 4u);
}

// Three answers that stop with the connection held open: a download cut mid-body, a listing cut
// mid-body, and a head without its blank line. Each must fail as Network once the stall time
// passes.
TEST(WebDavStall, AnExchangeThatReceivesNothingFailsWithNetwork) {
  // Each answer stops mid-way and the server keeps the connection open without a byte more.
  const struct {
    const char* name;
    std::string answer;
    bool listing;
  } cases[] = {
      {"download stops mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe first bytes only", false},
      {"listing stops mid-body",
       "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: "
       "5000\r\n\r\n<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>",
       true},
      {"head never ends", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false},
  };
  // The stall time is 1,500 ms, yet the expected text reads "1 s", so the message counts whole
  // seconds and drops the fraction.
  const ShortStallTime short_stall(std::chrono::milliseconds(1500));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest&) { return c.answer; });
    const WebDavClient client = client_for(server.url());
    // outcome starts as success and takes the error of whichever call fails.
    Status outcome = ok();
    if (c.listing) {
      auto listed = client.propfind("/Famille", 1);
      if (!listed) outcome = listed.error();
    } else {
      ResponseHandler handler;
      handler.on_chunk = [](std::string_view) { return ok(); };
      auto got = client.get("/Famille/gros.bin", handler);
      if (!got) outcome = got.error();
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Network) << outcome.error().diagnostic();
    EXPECT_NE(outcome.error().text().find("aucune donnée reçue depuis 1 s"), std::string::npos)
        << outcome.error().diagnostic();
  }
}

// The body promises 100,000 bytes and sends only a few, leaving the exchange waiting for the rest.
TEST(WebDavStop, AStopRequestEndsAnExchangeThatWaitsAndRefusesTheNext) {
  ScriptServer server([](const RecordedRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe first bytes");
  });
  std::stop_source stop;
  // with_stop binds the token to this copy; calls made through it see the stop request.
  const WebDavClient client = client_for(server.url()).with_stop(stop.get_token());
  std::promise<void> first_chunk;
  ResponseHandler handler;
  bool told = false;
  handler.on_chunk = [&](std::string_view) {
    // std::exchange marks the first chunk, so set_value runs only once; a second set_value on the
    // same promise would throw.
    if (!std::exchange(told, true)) first_chunk.set_value();
    return ok();
  };
  // The stall time stays at its default: only the stop request can end this exchange early.
  auto running = std::async(std::launch::async, [&] { return client.get("/a", handler); });
  // The stop is requested only after data has flowed, so it interrupts a running exchange, not one
  // that has yet to start.
  first_chunk.get_future().wait();
  stop.request_stop();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto got = running.get();
  ASSERT_FALSE(got);
  // The result is interrupted_error, not a Network error.
  EXPECT_EQ(got.error(), interrupted_error());

  // Once stopped, the copy sends nothing more.
  const std::size_t sent = server.requests().size();
  // Once the token is stopped, mkcol fails with interrupted_error and the request count stays the
  // same: nothing is sent.
  EXPECT_EQ(client.mkcol("/b").error(), interrupted_error());
  EXPECT_EQ(server.requests().size(), sent);
}

}  // namespace
}  // namespace ombrix::webdav
