#include "auth/pairing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "files/private_folder.hpp"
#include "platform/folders.hpp"
#include "text/utf8.hpp"
#include "webdav/drive_path.hpp"

namespace ombrix::auth {
namespace {

constexpr std::string_view kUnexpectedRequest = "Requête inattendue.";
constexpr std::string_view kInvalidState = "Jeton d'état invalide.";
constexpr std::string_view kIncompleteReply = "Réponse incomplète.";
constexpr std::string_view kAuthorised =
    "Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Ombrix.";
constexpr std::string_view kRefused =
    "Demande refusée. Vous pouvez fermer cet onglet et revenir à Ombrix.";

constexpr std::string_view kTimeoutMessage = "Délai dépassé : aucune réponse du navigateur.";

constexpr std::size_t kStateBytes = 32;
// A request head larger than this is not a callback of the device page.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Browsers open spare connections that may never carry a request; beyond this many open at once
// the oldest is dropped.
constexpr std::size_t kMaxConnections = 32;
// How long one answer may take to leave; a browser that does not read it is given up on.
constexpr std::chrono::milliseconds kSendLimit{2000};

// The loopback listener failed: the pairing cannot go on. The system's text is the detail.
AppError listener_failed(std::string_view step, int error) {
  return AppError::other(
             "L'appairage n'a pas pu attendre la réponse du navigateur (écoute locale "
             "impossible) : recommencez la connexion.")
      .with_detail(fmt::format("{} : {}", step, errno_detail(error)));
}

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The listening socket: 127.0.0.1 only, close-on-exec (the browser started by the opener must not
// inherit it, or the port would outlive the attempt) and non-blocking.
struct Listener {
  Fd socket;
  std::uint16_t port = 0;
};

Result<Listener> open_listener() {
  auto failure = [](int error) { return listener_failed("ouverture de l'écoute locale", error); };
  Listener listener;
  listener.socket = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.socket.valid()) return failure(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0)
    return failure(errno);
  if (::listen(listener.socket.get(), SOMAXCONN) != 0) return failure(errno);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return failure(errno);
  if (bound.ss_family != AF_INET) return AppError::other("adresse d'écoute inattendue");
  listener.port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return listener;
}

// Wakes the wait loop when a stop is requested: an eventfd that becomes readable.
class StopSignal {
 public:
  explicit StopSignal(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    event_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event_.valid()) return;
    callback_.emplace(stop, Wake{event_.get()});
  }
  // -1 when no stop can be requested.
  int fd() const { return event_.valid() ? event_.get() : -1; }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  Fd event_;  // declared first: the callback below is unregistered before the fd is closed
  std::optional<std::stop_callback<Wake>> callback_;
};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Unknown";
  }
}

// One request as far as the listener cares.
struct Request {
  std::string method;
  std::string target;
};

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads the request line of a complete head; nothing when it is not an HTTP/1.x request line.
std::optional<Request> parse_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char))
    return std::nullopt;
  if (target.empty() || version.size() != 8 || version.substr(0, 7) != "HTTP/1.")
    return std::nullopt;
  return Request{std::string(method), std::string(target)};
}

// Where the head of a request ends (just past its blank line), or npos while it is incomplete.
std::size_t head_end(std::string_view bytes) {
  const std::size_t crlf = bytes.find("\r\n\r\n");
  const std::size_t lf = bytes.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf))
    return crlf + 4;
  return lf + 2;
}

// What the listener answers one request, and whether the attempt ends with it.
struct Verdict {
  int status;
  std::string_view sentence;
  std::string_view situation;  // for the log: never the request's target or parameters
  std::optional<Result<PairingReply>> outcome;
};

bool same_state(const std::string& received, const std::string& expected) {
  return received.size() == expected.size() &&
         CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

Verdict judge(std::string_view target, const std::string& state_token) {
  auto params = parse_callback_query(target);
  const auto token = params.find("token");
  const auto state = params.find("state");
  const bool state_matches = state != params.end() && same_state(state->second, state_token);
  if (token == params.end()) {
    // The device page's answer when the person refused this computer: it carries the state, so
    // no other local program can end the attempt this way.
    if (params.contains("error") && state_matches) {
      return {200, kRefused, "appairage refusé dans le navigateur",
              Result<PairingReply>(AppError::other(std::string(kRefusedMessage)))};
    }
    return {404, kUnexpectedRequest, "requête sans jeton", std::nullopt};
  }
  if (!state_matches) {
    // Any local program can reach the listener: a wrong state is refused without ending the
    // attempt, or it could end every pairing of this user.
    return {400, kInvalidState, "jeton d'état invalide", std::nullopt};
  }
  const auto username = params.find("username");
  if (username == params.end()) {
    return {400, kIncompleteReply, "réponse sans nom d'utilisateur",
            Result<PairingReply>(AppError::protocol("callback sans username"))};
  }
  PairingReply reply;
  reply.token = std::move(token->second);
  reply.username = std::move(username->second);
  if (const auto org = params.find("org"); org != params.end()) reply.org = std::move(org->second);
  return {200, kAuthorised, "appareil autorisé", Result<PairingReply>(std::move(reply))};
}

// Sends the whole answer, giving up after kSendLimit; delivery failures are the browser's affair.
void send_all(int fd, std::string_view bytes) {
  const auto give_up = std::chrono::steady_clock::now() + kSendLimit;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
      continue;
    }
    return;
  }
}

// Answers and closes a connection. Whatever the client still sends is read and dropped first, so
// that closing does not reset the connection before the answer is read.
void answer(Fd connection, int status, std::string_view content_type, std::string_view body,
            bool with_body) {
  std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      status, reason_phrase(status), content_type, body.size());
  if (with_body) bytes.append(body);
  send_all(connection.get(), bytes);
  ::shutdown(connection.get(), SHUT_WR);
  std::array<char, 4096> sink;
  while (::recv(connection.get(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
}

struct Connection {
  Fd socket;
  std::string received;
};

// The wait loop: serves requests until one ends the attempt, the deadline passes or a stop is
// requested. Connections are read side by side, so a silent spare connection never holds up the
// callback.
Result<PairingReply> wait_for_callback(const Listener& listener, const std::string& state_token,
                                       const PairingOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  const StopSignal stop_signal(options.stop);
  std::vector<Connection> connections;
  std::vector<pollfd> watched;
  std::array<char, 4096> buffer;

  while (true) {
    if (options.stop.stop_requested()) return AppError::other(std::string(kCancelledMessage));
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      log::warning(log::kPairing, "appairage : aucune réponse du navigateur dans le délai");
      return AppError::other(std::string(kTimeoutMessage));
    }

    watched.clear();
    watched.push_back({listener.socket.get(), POLLIN, 0});
    watched.push_back({stop_signal.fd(), POLLIN, 0});  // a negative fd is skipped by poll
    for (const Connection& connection : connections)
      watched.push_back({connection.socket.get(), POLLIN, 0});
    const int ready = ::poll(watched.data(), watched.size(),
                             static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return listener_failed("poll", errno);
    }
    if (ready == 0) continue;
    if (watched[1].revents != 0) return AppError::other(std::string(kCancelledMessage));

    // Requests on open connections, in the order the connections were accepted.
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (watched[i + 2].revents == 0) continue;
      Connection& connection = connections[i];
      const ssize_t count = ::recv(connection.socket.get(), buffer.data(), buffer.size(), 0);
      if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (count <= 0) {  // closed by the browser, or broken
        finished.push_back(i);
        continue;
      }
      connection.received.append(buffer.data(), static_cast<std::size_t>(count));
      const std::size_t end = head_end(connection.received);
      if (end == std::string::npos && connection.received.size() <= kMaxHeadBytes) continue;
      finished.push_back(i);

      const auto request =
          end == std::string::npos || end > kMaxHeadBytes
              ? std::nullopt
              : parse_request_line(std::string_view(connection.received).substr(0, end));
      if (!request) {
        log::info(log::kPairing, "appairage : requête illisible → 400");
        answer(std::move(connection.socket), 400, "text/plain; charset=utf-8", "Bad Request", true);
        continue;
      }
      Verdict verdict = judge(request->target, state_token);
      log::info(log::kPairing, "appairage : {} → {}", verdict.situation, verdict.status);
      answer(std::move(connection.socket), verdict.status, "text/html; charset=utf-8",
             pairing_page(verdict.sentence), request->method != "HEAD");
      if (verdict.outcome) return std::move(*verdict.outcome);
    }
    for (auto index = finished.rbegin(); index != finished.rend(); ++index)
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*index));

    // New connections.
    if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL))
      return AppError::other("écoute locale interrompue : socket d'écoute en erreur");
    if ((watched[0].revents & POLLIN) == 0) continue;
    while (true) {
      const int accepted =
          ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted >= 0) {
        if (connections.size() >= kMaxConnections) connections.erase(connections.begin());
        connections.push_back(Connection{Fd(accepted), {}});
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      // Errors of one pending connection (it went away, or the network below failed it).
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
          error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
          error == EOPNOTSUPP || error == ENETUNREACH)
        continue;
      return listener_failed("accept", error);
    }
  }
}

// A folder where only this user may read and write: a real folder (not a link), owned by this
// user, closed to everyone else.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The folder for the hand-off page: the one asked for, else the runtime folder, else the
// configuration folder; the first that is, or can be made, private to this user.
Result<std::filesystem::path> handoff_folder(const PairingOptions& options) {
  std::vector<Result<std::filesystem::path>> candidates;
  if (!options.handoff_folder.empty()) {
    candidates.emplace_back(options.handoff_folder);
  } else {
    candidates.push_back(platform::runtime_dir());
    candidates.push_back(platform::config_dir());
  }
  std::string refused;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    if (options.handoff_folder.empty()) (void)files::make_private_folder(*candidate);
    if (is_private_folder(*candidate)) return *candidate;
    log::warning(log::kPairing,
                 "appairage : {} n'est pas un dossier réservé à cet utilisateur, pas de page "
                 "d'appairage là",
                 candidate->string());
    refused = candidate->string();
  }
  return AppError::other("page d'appairage : aucun dossier réservé à cet utilisateur (" + refused +
                         " appartient à un autre utilisateur ou est ouvert à tous)");
}

// Removes hand-off pages that attempts ended long ago left behind (the program was killed);
// those of attempts still running are younger than their time limit.
void sweep_old_handoff_pages(const std::filesystem::path& folder) {
  std::error_code error;
  const auto too_old = std::filesystem::file_time_type::clock::now() - 2 * kPairingTimeLimit;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kHandoffPrefix, 0) != 0 || !name.ends_with(kHandoffSuffix)) continue;
    std::error_code ignored;
    if (entry.last_write_time(ignored) < too_old) std::filesystem::remove(entry.path(), ignored);
  }
}

// The hand-off page of one attempt, removed when the attempt ends.
class HandoffFile {
 public:
  HandoffFile() = default;
  HandoffFile(const HandoffFile&) = delete;
  HandoffFile& operator=(const HandoffFile&) = delete;
  ~HandoffFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to a new file of `folder` with mode 0600; never follows or reuses a name.
  Status create(const std::filesystem::path& folder, const std::string& name,
                std::string_view content) {
    const std::filesystem::path path = folder / name;
    const auto failure = [&path, &folder](int error) {
      AppError local = AppError::local(error, LocalOp::Write, path.string(), folder.string());
      std::string sentence = "L'appairage n'a pas pu commencer. " + local.message();
      return std::move(local).with_message(std::move(sentence));
    };
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return failure(errno);
    path_ = path;
    if (::fchmod(file.get(), 0600) != 0) return failure(errno);
    while (!content.empty()) {
      const ssize_t written = ::write(file.get(), content.data(), content.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return failure(written < 0 ? errno : EIO);
      content.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
  }

 private:
  std::filesystem::path path_;
};

// Every byte that is not an ASCII letter or digit, nor one of `also_plain`, written as "%" and
// two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, std::string_view also_plain) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || also_plain.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kDigits[byte >> 4]);
      encoded.push_back(kDigits[byte & 0x0f]);
    }
  }
  return encoded;
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "erreur inconnue";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace

Result<std::string> draw_state_token() {
  std::array<unsigned char, kStateBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return AppError::other("générateur aléatoire indisponible : " + openssl_error_text());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    token.push_back(kDigits[byte >> 4]);
    token.push_back(kDigits[byte & 0x0f]);
  }
  return token;
}

std::string encode_device_name(std::string_view name) { return percent_encode(name, ""); }

std::string device_page_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                            std::string_view device_name) {
  while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
  return fmt::format("{}{}?port={}&state={}&name={}", app_url, kDevicePagePath, port, state,
                     encode_device_name(device_name));
}

std::string handoff_page(std::string_view device_page) {
  std::string escaped;
  for (const char c : device_page) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Ombrix</title>"
      "<p><a href=\"{0}\" rel=\"noreferrer\">Continuer vers la page d'autorisation</a></p>",
      escaped);
}

std::string file_url(const std::filesystem::path& path) {
  return "file://" + percent_encode(path.native(), "/-._~");
}

std::map<std::string, std::string> parse_callback_query(std::string_view target) {
  std::map<std::string, std::string> params;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return params;
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (const std::size_t equals = part.find('='); equals != std::string_view::npos) {
      std::string value(part.substr(equals + 1));
      std::replace(value.begin(), value.end(), '+', ' ');
      params[text::to_display(webdav::percent_decode(part.substr(0, equals)))] =
          text::to_display(webdav::percent_decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::string pairing_page(std::string_view sentence) {
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title>Ombrix</title><style>"
      "body{{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#0f2137;color:#eef2f8;font:16px/1.5 Montserrat,system-ui,sans-serif}}"
      ".card{{max-width:380px;padding:34px 32px;border:1px solid rgba(255,255,255,.1);"
      "border-radius:16px;background:rgba(255,255,255,.04);text-align:center}}"
      ".mark{{width:38px;height:38px;border-radius:11px;background:#1d3a57;color:#fff;"
      "font-weight:700;display:flex;align-items:center;justify-content:center;margin:0 auto 16px}}"
      "p{{margin:0;color:#9fb0c6;font-size:15px}}"
      "</style><div class=\"card\"><div class=\"mark\">O</div><p>{}</p></div>",
      sentence);
}

Result<PairingReply> pair(const config::Settings& settings, platform::Opener& opener,
                          const PairingOptions& options) {
  auto listener = open_listener();
  if (!listener) {
    log::error(log::kPairing, "appairage : {}", listener.error().message());
    return listener.error();
  }
  // From here on the listener closes when this function returns, releasing the port.
  try {
    const auto state_token = draw_state_token();
    if (!state_token) return state_token.error();
    const auto name_token = draw_state_token();
    if (!name_token) return name_token.error();
    // The state token travels only in a file this user alone can read: another local user may
    // see the browser's command line (the file's name) and reach the port, never the state.
    const auto folder = handoff_folder(options);
    if (!folder) return folder.error();
    sweep_old_handoff_pages(*folder);
    HandoffFile handoff;
    OMBRIX_TRY(handoff.create(
        *folder, fmt::format("{}{}{}", kHandoffPrefix, name_token->substr(0, 16), kHandoffSuffix),
        handoff_page(device_page_url(settings.app_url, listener->port, *state_token,
                                     settings.device_name))));
    const std::string url = file_url(handoff.path());
    log::info(log::kPairing, "appairage : écoute sur 127.0.0.1:{}", listener->port);
    if (options.on_listening) options.on_listening(listener->port, url);

    if (auto opened = opener.open_url(url); !opened) {
      log::error(log::kPairing, "appairage : ouverture du navigateur impossible : {}",
                 opened.error().message());
      return opened.error();
    }
    return wait_for_callback(*listener, *state_token, options);
  } catch (const std::exception& failure) {
    return AppError::other(
               "L'appairage a été interrompu par une erreur interne : recommencez la "
               "connexion.")
        .with_detail(failure.what());
  } catch (...) {
    return AppError::other("appairage interrompu : erreur inconnue");
  }
}

}  // namespace ombrix::auth
