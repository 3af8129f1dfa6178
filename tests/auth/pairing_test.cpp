// Browser pairing against the real loopback listener: a fake opener plays the browser from its own
// thread, sending raw HTTP requests to the port of the URL it was asked to open.
#include "auth/pairing.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAuthorisedSentence =
    "Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Ombrix.";

// ---- a tiny HTTP client over raw sockets ----------------------------------------------------

// An open connection to the listener, or an invalid one (fd -1) when connecting failed.
class ClientSocket {
 public:
  explicit ClientSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // A safety net against a hung listener, not a timing expectation.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  bool connected() const { return fd_ >= 0; }

  void send_text(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Everything the listener sends until it closes the connection.
  std::string read_all() const {
    std::string received;
    char buffer[4096];
    while (true) {
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
  }

 private:
  int fd_ = -1;
};

struct HttpAnswer {
  int status = 0;  // 0 when nothing readable came back
  std::string head;
  std::string body;
};

HttpAnswer send_request(std::uint16_t port, const std::string& request) {
  ClientSocket client(port);
  if (!client.connected()) return {};
  client.send_text(request);
  const std::string raw = client.read_all();
  HttpAnswer answer;
  const std::size_t blank = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || blank == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, blank);
  answer.body = raw.substr(blank + 4);
  return answer;
}

HttpAnswer get(std::uint16_t port, const std::string& target) {
  return send_request(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n");
}

bool accepts_connections(std::uint16_t port) { return ClientSocket(port).connected(); }

// ---- the fake browser -----------------------------------------------------------------------

// What the opener was asked to open: the port and the state token, read back from the URL.
struct OpenedPage {
  std::string url;
  std::uint16_t port = 0;
  std::string state;
};

OpenedPage read_opened_url(const std::string& url) {
  if (url.empty()) return {};
  OpenedPage page{url, 0, {}};
  const auto params = parse_callback_query(url);
  if (const auto port = params.find("port"); port != params.end())
    page.port = static_cast<std::uint16_t>(std::stoi(port->second));
  if (const auto state = params.find("state"); state != params.end()) page.state = state->second;
  return page;
}

// The local file of a "file://" URL, percent-decoded; empty when the URL is not one.
std::filesystem::path file_of(const std::string& url) {
  if (url.rfind("file://", 0) != 0) return {};
  std::string path;
  for (std::size_t i = 7; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      path.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  return path;
}

// The address a hand-off page sends the browser to (its refresh), HTML escapes undone.
std::string refresh_target(const std::string& html) {
  std::smatch match;
  if (!std::regex_search(html, match,
                         std::regex(R"re(http-equiv="refresh" content="0;url=([^"]*)")re")))
    return {};
  return std::regex_replace(match[1].str(), std::regex("&amp;"), "&");
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hand-off page as the browser found it.
struct Handoff {
  std::filesystem::path path;
  std::string content;
  mode_t mode = 0;
};

// Plays the browser: open_url answers at once (or fails) and the script runs on a thread of its
// own, as the real browser would, so that the listener can answer it. Like a browser, it reads
// the hand-off page it was opened on, follows it to the device page, and hands the script that
// page.
class FakeBrowser final : public platform::Opener {
 public:
  using Script = std::function<void(const OpenedPage& page, FakeBrowser& browser)>;

  // A browser that runs `script`, or whose opening fails with `failure` when one is given.
  explicit FakeBrowser(Script script, std::optional<std::string> failure = std::nullopt)
      : script_(std::move(script)), failure_(std::move(failure)) {}

  Status open_url(const std::string& url) override {
    opened_urls_.push_back(url);
    if (failure_) return AppError::other(*failure_);
    if (script_) {
      thread_ = std::jthread([this, url] {
        Handoff handoff{file_of(url), {}, 0};
        handoff.content = read_text(handoff.path);
        struct stat info {};
        if (::stat(handoff.path.c_str(), &info) == 0) handoff.mode = info.st_mode & 07777;
        OpenedPage page = read_opened_url(refresh_target(handoff.content));
        {
          std::lock_guard lock(mutex_);
          handoff_ = handoff;
          page_ = page;
        }
        script_(page, *this);
      });
    }
    return ok();
  }
  Status open_path(const std::filesystem::path&) override { return AppError::other("non géré"); }

  // Waits for the script to finish; call before reading what it recorded.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  void record(HttpAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<HttpAnswer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  const std::vector<std::string>& opened_urls() const { return opened_urls_; }
  // The hand-off page the browser was opened on, and the device page it sent the browser to.
  Handoff handoff() {
    std::lock_guard lock(mutex_);
    return handoff_;
  }
  OpenedPage page() {
    std::lock_guard lock(mutex_);
    return page_;
  }

 private:
  Script script_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_urls_;
  std::mutex mutex_;  // guards answers_, handoff_ and page_
  std::vector<HttpAnswer> answers_;
  Handoff handoff_;
  OpenedPage page_;
  std::jthread thread_;
};

config::Settings test_settings() {
  config::Settings settings;
  settings.webdav_url = "https://drive.ombrix.example";
  settings.app_url = "https://app.ombrix.example";
  settings.device_name = "Mac de Léa";
  return settings;
}

// The options of a test: a short time limit where the test expects no callback, the port
// remembered from the listening hook, and a private folder of its own for the hand-off page.
struct Attempt {
  std::atomic<std::uint16_t> port{0};
  testing::TempDir folder;  // mode 0700, as mkdtemp makes it
  PairingOptions options;

  explicit Attempt(std::chrono::milliseconds limit = 60s) {
    options.time_limit = limit;
    options.handoff_folder = folder.path();
    options.on_listening = [this](std::uint16_t bound, const std::string&) { port = bound; };
  }
};

std::string callback(const OpenedPage& page, const std::string& rest) {
  return "/callback?state=" + page.state + rest;
}

// ---- the pieces -----------------------------------------------------------------------------

TEST(PairingUrl, EncodesTheDeviceNameByteByByte) {
  const struct {
    std::string name;
    std::string encoded;
  } cases[] = {
      {"Mac de Léa", "Mac%20de%20L%C3%A9a"},
      {"poste-1_a.b~c", "poste%2D1%5Fa%2Eb%7Ec"},
      {"A&B=C?D/E+F%", "A%26B%3DC%3FD%2FE%2BF%25"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_device_name(c.name), c.encoded);
  }
}

TEST(PairingUrl, FillsTheTemplateWithOneSlashBeforeThePagePath) {
  const std::string state(64, 'a');
  const std::string expected = "https://app.ombrix.example/fr/device?port=49152&state=" + state +
                               "&name=Mac%20de%20L%C3%A9a";
  for (const char* app_url : {"https://app.ombrix.example", "https://app.ombrix.example/",
                              "https://app.ombrix.example///"}) {
    SCOPED_TRACE(app_url);
    EXPECT_EQ(device_page_url(app_url, 49152, state, "Mac de Léa"), expected);
  }
}

TEST(PairingHandoff, TheFileUrlAndThePageKeepTheirTextIntact) {
  EXPECT_EQ(file_url("/run/user/1000/com.ombrix.desktop/appairage-0a.html"),
            "file:///run/user/1000/com.ombrix.desktop/appairage-0a.html");
  EXPECT_EQ(file_url("/home/léa/dossier #1/a?b.html"),
            "file:///home/l%C3%A9a/dossier%20%231/a%3Fb.html");
  // The device page's "&" and any quote or bracket an address could hold stay inside the
  // attribute, and the refresh leads exactly there.
  const std::string page =
      handoff_page("https://app.example/fr/device?port=1&state=ab&name=\"<x>'");
  const std::string escaped =
      "https://app.example/fr/device?port=1&amp;state=ab&amp;name=&quot;&lt;x&gt;&#39;";
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"" + escaped + "\" rel=\"noreferrer\">"), std::string::npos);
}

TEST(PairingState, IsSixtyFourLowerCaseHexDigitsAndFreshEachTime) {
  const auto first = draw_state_token();
  const auto second = draw_state_token();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
  EXPECT_TRUE(std::regex_match(*second, std::regex("[0-9a-f]{64}"))) << *second;
  EXPECT_NE(*first, *second);
}

TEST(PairingQuery, ReadsTheParametersAfterTheFirstQuestionMark) {
  using Params = std::map<std::string, std::string>;
  const struct {
    std::string target;
    Params params;
  } cases[] = {
      {"/", {}},
      {"/callback", {}},
      {"/?", {}},
      {"/callback?token=abc&state=def&username=lea",
       {{"token", "abc"}, {"state", "def"}, {"username", "lea"}}},
      // "+" is a space in values only; an encoded "+" stays a plus.
      {"/?org=Famille+Martin&a+b=c%2Bd", {{"org", "Famille Martin"}, {"a+b", "c+d"}}},
      {"/?org=Foyer%20L%C3%A9a", {{"org", "Foyer Léa"}}},
      // Keys are decoded too; a repeated key keeps its later value.
      {"/?to%6Ben=1&token=2&token=3", {{"token", "3"}}},
      // No "=": ignored. The first "=" splits; later ones belong to the value. Empty values count.
      {"/?flag&token=a=b&&state=", {{"token", "a=b"}, {"state", ""}}},
      // Only the first "?" starts the query.
      {"/a?b=c?d", {{"b", "c?d"}}},
      // Broken escapes stay as they are; bytes that are not UTF-8 become U+FFFD.
      {"/?a=%zz%4&b=%FF", {{"a", "%zz%4"}, {"b", "\xEF\xBF\xBD"}}},
      // An absolute-form target works the same way.
      {"http://127.0.0.1:8080/cb?token=t", {{"token", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(parse_callback_query(c.target), c.params);
  }
}

// ---- the listener ---------------------------------------------------------------------------

TEST(Pairing, ReturnsTheCallbackAndAnswersTheAuthorisedPage) {
  testing::LogCapture logs;
  const std::string token = "jeton-secret-de-l-appareil";
  FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
    self.record(get(
        page.port,
        callback(page, "&token=" + token + "&username=lea%40example.org&org=Famille+L%C3%A9a")));
  });
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();

  ASSERT_TRUE(reply) << reply.error().diagnostic();
  EXPECT_EQ(*reply, (PairingReply{token, "lea@example.org", std::string("Famille Léa")}));

  // The browser was opened on a hand-off page that only this user could read, which sent it on
  // to the device page with this listener's port and a fresh state token, keeping no referrer.
  // The page is gone once the attempt is over.
  ASSERT_EQ(browser.opened_urls().size(), 1u);
  const Handoff handoff = browser.handoff();
  EXPECT_EQ(browser.opened_urls()[0], file_url(handoff.path));
  EXPECT_EQ(handoff.path.parent_path(), attempt.folder.path());
  EXPECT_TRUE(std::regex_match(handoff.path.filename().string(),
                               std::regex("appairage-[0-9a-f]{16}\\.html")));
  EXPECT_EQ(handoff.mode, 0600);
  EXPECT_NE(handoff.content.find("<meta name=\"referrer\" content=\"no-referrer\">"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(handoff.path));
  const OpenedPage page = browser.page();
  EXPECT_EQ(page.port, attempt.port.load());
  EXPECT_EQ(page.url,
            device_page_url("https://app.ombrix.example", page.port, page.state, "Mac de Léa"));
  EXPECT_TRUE(std::regex_match(page.state, std::regex("[0-9a-f]{64}")));

  const auto answers = browser.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_NE(answers[0].head.find("\r\nContent-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(answers[0].body, pairing_page(kAuthorisedSentence));
  EXPECT_EQ(answers[0].body.rfind(
                "<!doctype html><meta charset=\"utf-8\"><title>Ombrix</title><style>", 0),
            0u);
  EXPECT_NE(answers[0].body.find("<div class=\"card\"><div class=\"mark\">O</div><p>" +
                                 std::string(kAuthorisedSentence) + "</p></div>"),
            std::string::npos);

  // The port is released, and neither the device token nor the state token reached the log.
  EXPECT_FALSE(accepts_connections(attempt.port));
  EXPECT_FALSE(logs.records().empty());
  EXPECT_TRUE(logs.matching(token).empty());
  EXPECT_TRUE(logs.matching(page.state).empty());
}

TEST(Pairing, AcceptsAnyMethodAndPathAndAnAbsentOrg) {
  const struct {
    std::string name;
    std::function<std::string(const OpenedPage&)> request;
  } cases[] = {
      {"GET without org",
       [](const OpenedPage& p) {
         return "GET " + callback(p, "&token=t&username=u") + " HTTP/1.1\r\n\r\n";
       }},
      {"POST with a body, HTTP/1.0",
       [](const OpenedPage& p) {
         return "POST /autre/chemin?token=t&username=u&state=" + p.state +
                " HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello=world";
       }},
      {"unknown method, bare line feeds",
       [](const OpenedPage& p) {
         return "BREW /?username=u&token=t&state=" + p.state + " HTTP/1.1\n\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
      self.record(send_request(page.port, c.request(page)));
    });
    Attempt attempt;
    const auto reply = pair(test_settings(), browser, attempt.options);
    browser.finish();
    ASSERT_TRUE(reply) << reply.error().diagnostic();
    EXPECT_EQ(*reply, (PairingReply{"t", "u", std::nullopt}));
    ASSERT_EQ(browser.answers().size(), 1u);
    EXPECT_EQ(browser.answers()[0].status, 200);
  }
}

TEST(Pairing, AnswersRequestsThatAreNotCallbacksAndKeepsWaiting) {
  FakeBrowser browser([](const OpenedPage& page, FakeBrowser& self) {
    self.record(get(page.port, "/"));             // no query at all
    self.record(get(page.port, "/favicon.ico"));  // what browsers ask next
    self.record(get(page.port, "/callback?state=" + page.state + "&username=u"));  // no token
    self.record(send_request(page.port, "pas une requête\r\n\r\n"));               // not HTTP
    self.record(get(page.port, callback(page, "&token=t&username=u&org=o")));
  });
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();

  ASSERT_TRUE(reply) << reply.error().diagnostic();
  EXPECT_EQ(*reply, (PairingReply{"t", "u", std::string("o")}));
  const auto answers = browser.answers();
  ASSERT_EQ(answers.size(), 5u);
  for (std::size_t i : {0u, 1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 404);
    EXPECT_EQ(answers[i].body, pairing_page("Requête inattendue."));
  }
  EXPECT_EQ(answers[3].status, 400);
  EXPECT_EQ(answers[4].status, 200);
}

TEST(Pairing, AnswersAWrongStateWithoutEndingTheAttempt) {
  // Any local program can reach the listener: a wrong state must not end the user's pairing.
  const std::function<std::string(const OpenedPage&)> wrong_states[] = {
      [](const OpenedPage& p) {
        std::string upper = p.state;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "/callback?token=t&username=u&state=" + upper;
      },
      [](const OpenedPage&) { return std::string("/callback?token=t&username=u"); },
      [](const OpenedPage& p) { return "/callback?token=t&username=u&state=" + p.state.substr(1); },
  };
  FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
    for (const auto& target : wrong_states) self.record(get(page.port, target(page)));
    self.record(get(page.port, callback(page, "&token=le-bon&username=lea")));
  });
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();
  ASSERT_TRUE(reply) << reply.error().diagnostic();
  EXPECT_EQ(*reply, (PairingReply{"le-bon", "lea", std::nullopt}));
  const auto answers = browser.answers();
  ASSERT_EQ(answers.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 400);
    EXPECT_EQ(answers[i].body, pairing_page("Jeton d'état invalide."));
  }
  EXPECT_EQ(answers[3].status, 200);
}

// The device page reports a refusal with "error" and the attempt's state: the wait ends at once
// with its own message. Without the right state it is just another stray request.
TEST(Pairing, ARefusalFromTheDevicePageEndsTheWaitAtOnce) {
  FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
    self.record(get(page.port, "/callback?error=access_denied&state=" + page.state.substr(1)));
    self.record(get(page.port, "/callback?error=access_denied"));
    self.record(get(page.port, callback(page, "&error=access_denied")));
  });
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AppError::other(std::string(kRefusedMessage)));
  EXPECT_EQ(reply.error().message(),
            "Connexion refusée dans le navigateur : cet ordinateur n'a pas été autorisé.");
  const auto answers = browser.answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].status, 404);
  EXPECT_EQ(answers[1].status, 404);
  EXPECT_EQ(answers[2].status, 200);
  EXPECT_EQ(answers[2].body,
            pairing_page("Demande refusée. Vous pouvez fermer cet onglet et revenir à Ombrix."));
  EXPECT_FALSE(accepts_connections(attempt.port));
}

TEST(Pairing, RefusesAMissingUserNameAndEnds) {
  FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
    self.record(get(page.port, callback(page, "&token=t&org=o")));
  });
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AppError::protocol("callback sans username"));
  const auto answers = browser.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400);
  EXPECT_EQ(answers[0].body, pairing_page("Réponse incomplète."));
  EXPECT_FALSE(accepts_connections(attempt.port));
  EXPECT_EQ(AppError::protocol("callback sans username").message(),
            "Réponse WebDAV illisible : callback sans username");
}

// Another local user sees the browser's command line (the hand-off page's name) and can reach
// the port, but cannot read the page: a callback of theirs carries no valid state, is refused,
// and the user's own pairing still succeeds with the user's own token.
TEST(Pairing, AnotherLocalUserCannotLearnTheStateOrFinishThePairing) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  // What the other user's process managed: 0 nothing, 1 it read the page, 2 a callback of its
  // own was accepted, 3 it could not become the other user.
  std::atomic<int> intruder{-1};
  FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
    const std::filesystem::path handoff = self.handoff().path;
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      if (std::ifstream(handoff).good()) ::_exit(1);
      // Guessing: no state, an empty one, the page's name as a state.
      for (const std::string& state :
           {std::string(), std::string("&state="), "&state=" + handoff.stem().string()}) {
        if (get(page.port, "/?token=jeton-intrus&username=intrus" + state).status == 200)
          ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    intruder = WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    self.record(get(page.port, callback(page, "&token=jeton-lea&username=lea")));
  });
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();
  EXPECT_EQ(intruder.load(), 0) << "1: the page was readable; 2: a forged callback was accepted; "
                                   "3: could not become nobody";
  ASSERT_TRUE(reply) << reply.error().diagnostic();
  EXPECT_EQ(reply->token, "jeton-lea");
  EXPECT_EQ(reply->username, "lea");
}

// The hand-off page is written only in a folder of this user's that nobody else may read or
// write; anything else ends the attempt before the browser is opened.
TEST(Pairing, RefusesAHandoffFolderThatIsNotPrivate) {
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
  };
  const Case cases[] = {{"open to all", 0777, false},
                        {"readable by others", 0755, false},
                        {"owned by another user", 0700, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) continue;
    FakeBrowser browser(nullptr);
    Attempt attempt(200ms);
    ASSERT_EQ(::chmod(attempt.folder.path().c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(attempt.folder.path().c_str(), 65534, 65534), 0);
    }
    const auto reply = pair(test_settings(), browser, attempt.options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message().rfind("page d'appairage : ", 0), 0u)
        << reply.error().message();
    EXPECT_TRUE(browser.opened_urls().empty());
    EXPECT_TRUE(std::filesystem::is_empty(attempt.folder.path()));
  }
}

TEST(Pairing, ServesTheCallbackWhileASpareConnectionStaysSilent) {
  FakeBrowser browser([](const OpenedPage& page, FakeBrowser& self) {
    // Browsers open connections ahead of need; this one never sends anything.
    ClientSocket spare(page.port);
    ClientSocket half(page.port);
    half.send_text("GET /?token=x HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // head never finished
    self.record(get(page.port, callback(page, "&token=t&username=u")));
  });
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();
  ASSERT_TRUE(reply) << reply.error().diagnostic();
  EXPECT_EQ(reply->token, "t");
}

TEST(Pairing, FailsAtTheDeadlineAndReleasesThePort) {
  FakeBrowser browser(nullptr);  // the page is opened but never answers
  Attempt attempt(200ms);
  // A connection opened but never used must not hold the attempt beyond its deadline.
  std::unique_ptr<ClientSocket> silent;
  attempt.options.on_listening = [&](std::uint16_t port, const std::string&) {
    attempt.port = port;
    silent = std::make_unique<ClientSocket>(port);
  };
  const auto reply = pair(test_settings(), browser, attempt.options);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AppError::other("Délai dépassé : aucune réponse du navigateur."));
  ASSERT_NE(attempt.port.load(), 0);
  EXPECT_FALSE(accepts_connections(attempt.port));
  ASSERT_TRUE(silent && silent->connected());
  EXPECT_EQ(silent->read_all(), "");  // closed without an answer
}

TEST(Pairing, FailsWhenTheBrowserCannotBeOpened) {
  FakeBrowser browser(nullptr, "aucun navigateur disponible");
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  ASSERT_FALSE(reply);
  // The opener's own sentence says what went wrong and what to do; it reaches the page as it is.
  EXPECT_EQ(reply.error(), AppError::other("aucun navigateur disponible"));
  ASSERT_NE(attempt.port.load(), 0);
  EXPECT_FALSE(accepts_connections(attempt.port));
}

TEST(Pairing, TheBrowserProcessDoesNotInheritTheListener) {
  // The opener starts a long-lived program, as a real browser launch does; the listening socket
  // must not live on in it once pairing is over.
  pid_t child = -1;
  FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
    self.record(get(page.port, callback(page, "&token=t&username=u")));
  });
  Attempt attempt;
  attempt.options.on_listening = [&](std::uint16_t port, const std::string&) {
    attempt.port = port;
    char program[] = "/bin/sleep";
    char duration[] = "120";
    char* argv[] = {program, duration, nullptr};
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
  };
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();
  ASSERT_GT(child, 0);
  const bool port_open = accepts_connections(attempt.port);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(reply) << reply.error().diagnostic();
  EXPECT_FALSE(port_open);
}

TEST(Pairing, EndsWhenStopIsRequested) {
  std::stop_source stop;
  FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
    self.record(get(page.port, "/"));  // the listener is waiting
    stop.request_stop();
  });
  Attempt attempt;
  attempt.options.stop = stop.get_token();
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AppError::other("appairage interrompu : annulé"));
  EXPECT_FALSE(accepts_connections(attempt.port));
}

TEST(Pairing, RunsAttemptsSideBySideWithTheirOwnPortAndState) {
  // Two attempts at once, each answered by its own browser with its own token.
  struct Side {
    std::unique_ptr<FakeBrowser> browser;
    Attempt attempt;
    std::optional<Result<PairingReply>> reply;
  };
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    const std::string token = "jeton-" + std::to_string(i);
    sides[i].browser =
        std::make_unique<FakeBrowser>([token](const OpenedPage& page, FakeBrowser& self) {
          self.record(get(page.port, callback(page, "&token=" + token + "&username=u")));
        });
  }
  std::vector<std::jthread> threads;
  for (Side& side : sides)
    threads.emplace_back(
        [&side] { side.reply = pair(test_settings(), *side.browser, side.attempt.options); });
  threads.clear();  // joins
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    sides[i].browser->finish();
    ASSERT_TRUE(sides[i].reply && *sides[i].reply);
    EXPECT_EQ((*sides[i].reply)->token, "jeton-" + std::to_string(i));
  }
  EXPECT_NE(sides[0].attempt.port.load(), sides[1].attempt.port.load());
  EXPECT_NE(sides[0].browser->page().state, sides[1].browser->page().state);
}

}  // namespace
}  // namespace ombrix::auth
