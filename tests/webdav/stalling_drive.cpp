/*
 * Answers the requests made to a fake drive. PROPFIND returns a multistatus with the requested
 * collection and, under /Zone, one entry per file with its length. A GET of a known file counts
 * the download, then returns either the whole content or a response that announces the full length
 * but carries only the first few bytes. Anything else gets a 404. The counters are created for
 * every file before the server starts, so the answering thread only increments existing entries.
 */
#include "webdav/stalling_drive.hpp"

namespace ombrix::testing {
namespace {

// Content of this many bytes or fewer arrives whole even when the file is set to stall.
constexpr std::size_t kBytesBeforeTheStall = 4;

std::string file_entry(const std::string& name, std::size_t size) {
  return "<D:response><D:href>/Zone/" + name +
         "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" +
         std::to_string(size) +
         "</D:getcontentlength><D:getlastmodified>Mon, 14 Dec 2026 10:00:00 GMT"
         "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
         "</D:response>";
}

}  // namespace

StallingDrive::StallingDrive(std::vector<File> files) : files_(std::move(files)) {
  // No entry is added after this, so the map's structure never changes while the server thread
  // looks up entries and the test reads them.
  for (const File& file : files_) gets_[file.name] = 0;
  server_ = std::make_unique<ScriptServer>(
      [this](const RecordedRequest& request) { return answer(request); });
}

int StallingDrive::gets(const std::string& name) const {
  auto it = gets_.find(name);
  return it == gets_.end() ? 0 : it->second.load();
}

std::string StallingDrive::answer(const RecordedRequest& request) {
  if (request.method == "PROPFIND") {
    const bool zone = request.target.starts_with("/Zone");
    std::string body =
        "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
        std::string(zone ? "/Zone/" : "/") +
        "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
        "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    if (zone) {
      for (const File& file : files_) body += file_entry(file.name, file.content.size());
    }
    body += "</D:multistatus>";
    return ScriptServer::response(207, "Multi-Status", {{"Content-Type", "application/xml"}}, body);
  }
  if (request.method == "GET") {
    for (const File& file : files_) {
      if (request.target != "/Zone/" + file.name) continue;
      // The post-increment yields the count before this request, so First stalls only when that
      // count is 0.
      const int earlier = gets_.at(file.name)++;
      const bool stalls =
          file.stall == Stall::Always || (file.stall == Stall::First && earlier == 0);
      if (!stalls) return ScriptServer::response(200, "OK", {}, file.content);
      // The whole length announced, a few bytes sent, and then nothing more.
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.content.size()) +
             "\r\n\r\n" + file.content.substr(0, kBytesBeforeTheStall);
    }
  }
  return ScriptServer::response(404, "Not Found");
}

}  // namespace ombrix::testing
