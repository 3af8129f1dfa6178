// The drive operations that move or change files: GET, PUT, MKCOL, MOVE and DELETE.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "files/file_io.hpp"
#include "files/unique_fd.hpp"
#include "webdav/client.hpp"
#include "webdav/status.hpp"

namespace ombrix::webdav {
namespace {

AppError read_error(const std::filesystem::path& file, int error) {
  return AppError::local(error, LocalOp::Read, file.string());
}

// How much of a 207 answer to MOVE or DELETE is read to find a failed member.
constexpr std::size_t kMultiStatusBytes = 1 << 20;

// The first status of a multistatus body that is not a success ("<D:status>HTTP/1.1 412
// Precondition Failed</D:status>"), or none. Status elements are found by their local name.
std::optional<std::uint16_t> first_failed_status(std::string_view body) {
  static constexpr std::string_view kTag = "status>";
  for (std::size_t at = body.find(kTag); at != std::string_view::npos;
       at = body.find(kTag, at + 1)) {
    std::string_view text = body.substr(at + kTag.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n')) {
      text.remove_prefix(1);
    }
    if (text.substr(0, 5) != "HTTP/") continue;
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || text.size() < space + 4) continue;
    const std::string_view digits = text.substr(space + 1, 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto code = static_cast<std::uint16_t>((digits[0] - '0') * 100 + (digits[1] - '0') * 10 +
                                                 (digits[2] - '0'));
    if (code < 200 || code > 299) return code;
  }
  return std::nullopt;
}

}  // namespace

Result<Response> WebDavClient::get(std::string_view path, const ResponseHandler& handler) const {
  Request fetch = request("GET", path);
  fetch.file_transfer();
  return send(std::move(fetch), handler);
}

void add_precondition(Request& request, const Precondition& precondition) {
  switch (precondition.kind) {
    case Precondition::Kind::None:
      return;
    case Precondition::Kind::Absent:
      request.header("If-None-Match", "*");
      return;
    case Precondition::Kind::Version:
      if (is_weak_etag(precondition.etag)) {
        // Tagged with the request's own URL: an untagged list would also be checked against
        // the parent folder of a DELETE or MOVE, which does not match it.
        request.header("If", "<" + request.url() + "> ([" + precondition.etag + "])");
      } else {
        request.header("If-Match", precondition.etag);
      }
      return;
  }
}

Status WebDavClient::put(std::string_view path, const std::filesystem::path& local_file,
                         const ChunkObserver& observer, OpenedFile* opened,
                         const Precondition& precondition,
                         std::optional<std::string>* answered_etag) const {
  // O_NONBLOCK: opening a named pipe must not wait for a writer (it is refused below); reads of
  // a regular file are not affected.
  const files::UniqueFd file(::open(local_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return read_error(local_file, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return read_error(local_file, errno);
  // A folder opens, but has no bytes to send: refuse it before the request announces a length.
  if (S_ISDIR(info.st_mode)) return read_error(local_file, EISDIR);
  // Pipes, sockets and devices have no length to announce.
  if (!S_ISREG(info.st_mode)) {
    return AppError::other(
        fmt::format("lecture de {} : ce n'est pas un fichier ordinaire", local_file.string()));
  }
  const auto length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (opened != nullptr) {
    *opened = OpenedFile{
        length,
        static_cast<std::int64_t>(info.st_mtim.tv_sec),
        S_ISREG(info.st_mode),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
        static_cast<std::uint64_t>(info.st_ino)};
  }

  // The announced length is the one read now: the body stops there even if the file grows, and a
  // file that shrinks meanwhile fails the upload rather than sending a short body. A request sent
  // again (the drive refused it for now) reads the file again from its start; the observer sees
  // only the bytes beyond those it has already seen.
  std::uint64_t offset = 0;  // of this sending
  std::uint64_t shown = 0;   // the most bytes the observer has seen
  Request::BodySource source = [&file, &local_file, &observer, &offset, &shown](
                                   char* buffer, std::size_t max) -> Result<std::size_t> {
    // One read per block the HTTP client asks for (kBodyBlock); the observer sees each block.
    ssize_t got = 0;
    do {
      got = ::read(file.get(), buffer, max);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return read_error(local_file, errno);
    if (got == 0) {
      return AppError::other(fmt::format("lecture de {} : le fichier a raccourci pendant l'envoi",
                                         local_file.string()));
    }
    const auto count = static_cast<std::uint64_t>(got);
    if (observer && offset + count > shown) {
      const std::uint64_t seen = shown > offset ? shown - offset : 0;
      observer(std::string_view(buffer + seen, static_cast<std::size_t>(count - seen)));
    }
    offset += count;
    shown = std::max(shown, offset);
    return static_cast<std::size_t>(got);
  };
  const auto rewind = [&file, &local_file, &offset]() -> Status {
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return read_error(local_file, errno);
    offset = 0;
    return ok();
  };
  Request put_request = request("PUT", path);
  put_request.body_stream(length, std::move(source)).file_transfer();
  add_precondition(put_request, precondition);
  bool broke_off = false;
  Result<Response> answer = send_noting_break(std::move(put_request), {}, broke_off, rewind);
  if (!answer) return answer.error();
  if (answered_etag != nullptr) *answered_etag = answer->header("ETag");
  return ok();
}

Status WebDavClient::mkcol(std::string_view path) const {
  OMBRIX_TRY(send(folder_request("MKCOL", path)));
  return ok();
}

// MOVE and DELETE may touch several resources; a server then answers 207 Multi-Status listing
// the members that failed (RFC 4918), and what failed did not change: lighttpd answers a folder
// MOVE onto an existing target with 207 holding 412 and moves nothing. Such an answer fails with
// the kind of its first failing status; a 207 with none is a success.
Status WebDavClient::send_change(Request change) const {
  bool multi_status = false;
  std::string body;
  ResponseHandler handler;
  handler.on_response = [&multi_status](const Response& response) -> Status {
    multi_status = response.status == 207;
    return ok();
  };
  handler.on_chunk = [&multi_status, &body](std::string_view chunk) -> Status {
    if (multi_status && body.size() < kMultiStatusBytes) {
      body.append(chunk.substr(0, std::min(chunk.size(), kMultiStatusBytes - body.size())));
    }
    return ok();
  };
  OMBRIX_TRY(send(std::move(change), handler));
  if (!multi_status) return ok();
  if (const std::optional<std::uint16_t> failed = first_failed_status(body)) {
    if (std::optional<AppError> error = status_kind(*failed)) return *std::move(error);
  }
  return ok();
}

Status WebDavClient::move_to(std::string_view from, std::string_view to, bool overwrite,
                             const Precondition& precondition) const {
  Request move = request("MOVE", from);
  move.header("Destination", url(to)).header("Overwrite", overwrite ? "T" : "F");
  add_precondition(move, precondition);
  return send_change(std::move(move));
}

Status WebDavClient::move_folder(std::string_view from, std::string_view to, bool overwrite) const {
  Request move = folder_request("MOVE", from);
  move.header("Destination", folder_url(to)).header("Overwrite", overwrite ? "T" : "F");
  return send_change(std::move(move));
}

Status WebDavClient::remove(std::string_view path, const Precondition& precondition) const {
  Request removal = request("DELETE", path);
  add_precondition(removal, precondition);
  return send_change(std::move(removal));
}

Status WebDavClient::remove_folder(std::string_view path, const Precondition& precondition) const {
  Request removal = folder_request("DELETE", path);
  add_precondition(removal, precondition);
  return send_change(std::move(removal));
}

}  // namespace ombrix::webdav
