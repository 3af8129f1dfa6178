/*
 * Implements the WebDriver client and its server. webdriver_request does one libcurl exchange and
 * unwraps the JSON "value". Every WebDriverSession method goes through command, which puts
 * /session/ID before the path and sends a body only with POST. WebDriverServer binds port 0 to get
 * a free loopback port and launches WebKitWebDriver on it, and ready polls /status. A session is
 * created by start from the driver's answer and deleted by its destructor.
 */
#include "support/webdriver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace ombrix::testing {
namespace {

// A loopback port nobody listens on right now.
int free_port() {
  // Binding to port 0 makes the kernel choose a free port, which getsockname reads back before the
  // socket is closed. If socket, bind or getsockname fails, the answer stays 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// This is the libcurl write callback, which appends each chunk to the std::string given through
// CURLOPT_WRITEDATA. Returning size * count tells libcurl every byte was taken; any other count
// aborts the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Result<std::string> decode_base64(const std::string& text) {
  // Each 4 characters decode to at most 3 bytes, and the +3 leaves room for input whose length is
  // not a multiple of 4. For example, 8 characters give a 9-byte buffer.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return AppError::other("capture d'écran : base64 invalide");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  // Only trailing '=' signs are counted. With 8 characters ending in "==", EVP_DecodeBlock answers
  // 6 and the result is resized to 4 bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

}  // namespace

// Each call creates and frees its own easy handle, so calls share no libcurl state. The body is
// serialized once into `sent`, which must stay alive through curl_easy_perform because
// CURLOPT_POSTFIELDS points into it.
Result<nlohmann::json> webdriver_request(const std::string& method, const std::string& url,
                                         const std::optional<nlohmann::json>& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return AppError::other("curl_easy_init");
  std::string answer;
  const std::string sent = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // CURLOPT_CUSTOMREQUEST sets the verb text, so GET, POST and DELETE all take this one path.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Starting the browser for a new session takes a while; nothing else comes near this.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status is read before the handle is cleaned up. It stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Transport failures return before the body is looked at. HTTP errors that carry JSON are
  // handled below so that the driver's message reaches the error.
  if (code != CURLE_OK)
    return AppError::other(method + " " + url + " : " + curl_easy_strerror(code));
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  // With allow_exceptions false, bad JSON gives a discarded value instead of throwing. Every
  // answer, success or error, must be an object holding "value".
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
    return AppError::other(method + " " + url + " : réponse illisible : " + answer);
  nlohmann::json value = parsed["value"];
  // On a non-200 status, the error and message are read from inside value. For example, a 404 with
  // {"error":"no such element","message":"m"} gives "POST url : 404 no such element : m". A value
  // that is not an object becomes the message, and the error shows "?".
  if (status != 200) {
    const std::string error =
        value.is_object() ? value.value("error", std::string("?")) : std::string("?");
    const std::string message =
        value.is_object() ? value.value("message", std::string()) : value.dump();
    return AppError::other(method + " " + url + " : " + std::to_string(status) + " " + error +
                           " : " + message);
  }
  return value;
}

// port_ is set in the initializer list before process_ is built, because the command line embeds
// it. If free_port fails, the driver is given --port=0.
WebDriverServer::WebDriverServer(const std::string& log_file,
                                 const std::map<std::string, std::string>& env)
    : port_(free_port()) {
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--host=127.0.0.1",
                               "--port=" + std::to_string(port_)},
      log_file, env);
}

bool WebDriverServer::ready(std::chrono::seconds timeout) {
  return wait_until(
      [&] {
        // A failed request, or a "ready" that is missing or false, counts as not ready yet, so
        // wait_until keeps polling until the timeout.
        auto status = webdriver_request("GET", url() + "/status", std::nullopt);
        return status && status->value("ready", false);
      },
      timeout);
}

Result<std::unique_ptr<WebDriverSession>> WebDriverSession::start(
    const std::string& server_url, const nlohmann::json& always_match) {
  // The new-session body is {"capabilities":{"alwaysMatch":...}}, and the answer's value must
  // carry a string "sessionId".
  auto value = webdriver_request("POST", server_url + "/session",
                                 nlohmann::json{{"capabilities", {{"alwaysMatch", always_match}}}});
  if (!value) return value.error();
  if (!value->contains("sessionId") || !(*value)["sessionId"].is_string())
    return AppError::other("nouvelle session sans identifiant : " + value->dump());
  // The constructor is private, so std::make_unique cannot reach it; `new` is used from inside the
  // member instead.
  return std::unique_ptr<WebDriverSession>(
      new WebDriverSession(server_url, (*value)["sessionId"].get<std::string>()));
}

// The DELETE result is discarded, since a destructor has no way to report it.
WebDriverSession::~WebDriverSession() {
  (void)webdriver_request("DELETE", server_url_ + "/session/" + id_, std::nullopt);
}

Result<nlohmann::json> WebDriverSession::command(const std::string& method, const std::string& path,
                                                 const nlohmann::json& body) {
  std::optional<nlohmann::json> sent;
  // Only POST carries a body. GET and DELETE send none, even though `body` defaults to an empty
  // object.
  if (method == "POST") sent = body;
  return webdriver_request(method, server_url_ + "/session/" + id_ + path, sent);
}

Result<std::string> WebDriverSession::find(const std::string& css) {
  return find_with("css selector", css);
}

Result<std::string> WebDriverSession::find_by_text(const std::string& tag,
                                                   const std::string& text) {
  // The texts of the tests hold no quote of the other kind.
  const char quote = text.find('"') == std::string::npos ? '"' : '\'';
  // normalize-space trims and collapses whitespace. With tag button and text Envoyer, this builds
  // //button[normalize-space(.)="Envoyer"].
  return find_with("xpath", "//" + tag + "[normalize-space(.)=" + quote + text + quote + "]");
}

Result<std::string> WebDriverSession::find_with(const std::string& strategy,
                                                const std::string& selector) {
  // A missing element arrives as a non-200 error from webdriver_request. A success is an object
  // keyed by the element reference constant.
  auto value = command("POST", "/element", {{"using", strategy}, {"value", selector}});
  if (!value) return value.error();
  // The W3C element reference key.
  constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
  if (!value->is_object() || !value->contains(kElement))
    return AppError::other("élément sans référence : " + value->dump());
  return (*value)[kElement].get<std::string>();
}

Status WebDriverSession::click(const std::string& element) {
  // The default empty-object body is sent, and the command's value is ignored.
  auto value = command("POST", "/element/" + element + "/click");
  if (!value) return value.error();
  return ok();
}

Status WebDriverSession::send_keys(const std::string& element, const std::string& text) {
  auto value = command("POST", "/element/" + element + "/value", {{"text", text}});
  if (!value) return value.error();
  return ok();
}

Result<std::string> WebDriverSession::text(const std::string& element) {
  auto value = command("GET", "/element/" + element + "/text");
  if (!value) return value.error();
  if (!value->is_string()) return AppError::other("texte illisible : " + value->dump());
  return value->get<std::string>();
}

Result<nlohmann::json> WebDriverSession::execute(const std::string& script,
                                                 const nlohmann::json& args) {
  // The script runs synchronously in the page. `args` is passed as given, and its default is an
  // empty array.
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

Status WebDriverSession::screenshot(const std::filesystem::path& file) {
  auto value = command("GET", "/screenshot");
  if (!value) return value.error();
  if (!value->is_string()) return AppError::other("capture illisible : " + value->dump());
  auto png = decode_base64(value->get<std::string>());
  if (!png) return png.error();
  // The parent folders are created first. The stream's state after the write catches a failed open
  // as well as a failed write.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png->data(), static_cast<std::streamsize>(png->size()));
  if (!out) return AppError::other("capture non écrite : " + file.string());
  return ok();
}

}  // namespace ombrix::testing
