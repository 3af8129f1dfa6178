// Browser pairing against the real loopback listener: a fake opener plays the browser from its own
// thread, sending raw HTTP requests to the port of the URL it was asked to open.
#include "auth/pairing.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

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

// The value of a header in an answer's head, or an empty string.
std::string header_value(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// The port of a start address "http://127.0.0.1:{port}/start"; 0 when the URL is not one.
std::uint16_t start_port(const std::string& url) {
  std::smatch match;
  if (!std::regex_match(url, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/start)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

// Plays the browser: open_url answers at once (or fails) and the script runs on a thread of its
// own, as the real browser would, so that the listener can answer it. Like a browser, it first
// follows the start address's redirect to the device page, and hands the script that page.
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
        const HttpAnswer start = get(start_port(url), "/start");
        OpenedPage page = read_opened_url(header_value(start.head, "Location"));
        {
          std::lock_guard lock(mutex_);
          start_ = start;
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
  // The answer to the start address, and the device page it sent the browser to.
  HttpAnswer start_answer() {
    std::lock_guard lock(mutex_);
    return start_;
  }
  OpenedPage page() {
    std::lock_guard lock(mutex_);
    return page_;
  }

 private:
  Script script_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_urls_;
  std::mutex mutex_;  // guards answers_, start_ and page_
  std::vector<HttpAnswer> answers_;
  HttpAnswer start_;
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

// The options of a test: a short time limit where the test expects no callback, and the port
// remembered from the listening hook.
struct Attempt {
  std::atomic<std::uint16_t> port{0};
  PairingOptions options;

  explicit Attempt(std::chrono::milliseconds limit = 60s) {
    options.time_limit = limit;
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

  // The browser was opened on the start address alone, and sent on from there to the device page
  // with this listener's port and a fresh state token, which no cache or referrer keeps.
  ASSERT_EQ(browser.opened_urls().size(), 1u);
  EXPECT_EQ(browser.opened_urls()[0],
            "http://127.0.0.1:" + std::to_string(attempt.port.load()) + "/start");
  const OpenedPage page = browser.page();
  EXPECT_EQ(browser.start_answer().status, 302);
  EXPECT_NE(browser.start_answer().head.find("\r\nCache-Control: no-store"), std::string::npos);
  EXPECT_NE(browser.start_answer().head.find("\r\nReferrer-Policy: no-referrer"),
            std::string::npos);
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

TEST(Pairing, AStartAddressAskedForTwiceAbortsThePairing) {
  // Another program read the start address and fetched it first (or after): whoever gets the
  // second answer, the attempt ends rather than pair with an unknown account.
  const std::string sentence =
      "Cette adresse d'appairage a déjà servi : l'appairage est annulé. Recommencez depuis Ombrix.";
  FakeBrowser browser([&](const OpenedPage& page, FakeBrowser& self) {
    self.record(get(page.port, "/start"));
    // The attempt is over: a callback with the right state no longer reaches it.
    self.record(get(page.port, callback(page, "&token=t&username=u")));
  });
  Attempt attempt;
  const auto reply = pair(test_settings(), browser, attempt.options);
  browser.finish();
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error(),
      AppError::other("Appairage annulé : l'adresse de départ a été ouverte deux fois (un autre "
                      "programme a pu la lire). Recommencez."));
  EXPECT_EQ(browser.start_answer().status, 302);
  const auto answers = browser.answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 400);
  EXPECT_EQ(answers[0].body, pairing_page(sentence));
  EXPECT_EQ(header_value(answers[0].head, "Location"), "");
  EXPECT_EQ(answers[1].status, 0);  // nobody listens any more
  EXPECT_FALSE(accepts_connections(attempt.port));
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
  EXPECT_EQ(reply.error(),
            AppError::other("ouverture du navigateur : aucun navigateur disponible"));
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
