/*
 * Sends each action of the vault's web API as a JSON POST and turns the answer into one JSON value
 * or an AppError. create trims and checks the base URL, builds the HTTP client and fixes the
 * endpoint and authorisation text. call_value serialises the body, logs the response status with
 * the action label, gathers the body chunks into one text and maps each HttpFailure stage to an
 * error kind. It then parses the text, and parses it a second time through ErrorCatcher only when
 * it is invalid, to get a message for the error.
 */
#include "cloud/cloud.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "webdav/client.hpp"
#include "webdav/status.hpp"

namespace ombrix::cloud {
namespace {

// Finds why a text is not one JSON value, without exceptions: nlohmann's SAX parser hands the
// error to parse_error instead of throwing it.
struct ErrorCatcher {
  // Message of the first parse error; it stays empty when the text parses.
  std::string description;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // Returning false stops the parse at this first error, so description keeps its message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    description = error.what();
    return false;
  }
};

std::string parse_error_of(const std::string& text) {
  ErrorCatcher catcher;
  // The final true is strict mode: characters after the value also count as an error.
  nlohmann::json::sax_parse(text, &catcher, nlohmann::json::input_format_t::json, true);
  // Falls back to a general message when the SAX pass recorded no description.
  return catcher.description.empty() ? "JSON invalide" : catcher.description;
}

}  // namespace

Result<CloudClient> CloudClient::create(std::string_view app_url, std::string token) {
  // Trailing slashes are removed before the check, so the endpoint never gets "//" before "api".
  const std::string base = webdav::trim_base_url(app_url);
  OMBRIX_TRY(webdav::check_base_url(base));
  Result<webdav::HttpClient> http = webdav::HttpClient::create();
  if (!http) return http.error();
  // With the token "abc" the authorisation text becomes "Bearer abc"; the endpoint is the trimmed
  // base followed by "/api/drive/desktop".
  return CloudClient(fmt::format("{}/api/drive/desktop", base), "Bearer " + token,
                     *std::move(http));
}

// The label is only used in log lines and error messages, so a body without a text "action" still
// gets sent.
std::string CloudClient::action_label(const nlohmann::json& body) {
  if (body.is_object()) {
    const auto found = body.find("action");
    if (found != body.end() && found->is_string()) return found->get<std::string>();
  }
  return "?";
}

AppError CloudClient::unreadable(const std::string& action, const std::string& description) {
  return AppError::protocol(fmt::format("réponse de « {} » illisible : {}", action, description));
}

Result<nlohmann::json> CloudClient::call_value(const nlohmann::json& body) const {
  const std::string label = action_label(body);
  webdav::Request request("POST", endpoint_);
  request.authorization(authorization_);
  request.header("Content-Type", "application/json");
  // Invalid UTF-8 in a text is replaced rather than thrown about.
  request.body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  std::string text;
  webdav::ResponseHandler handler;
  // Logs every status, then turns a status that status_kind maps to an error into that error, with
  // the method, endpoint and action as detail.
  handler.on_response = [this, &label](const webdav::Response& response) -> Status {
    log::write(
        webdav::request_log_level(response.status), log::kCloud,
        fmt::format("POST {} [{}] → {}", endpoint_, label, webdav::status_text(response.status)));
    if (std::optional<AppError> error = webdav::status_kind(response.status))
      return std::move(*error).with_detail(
          fmt::format("POST {} [{}] → {}", endpoint_, label, webdav::status_text(response.status)));
    return ok();
  };
  // The chunks are appended in arrival order; text is a local that perform fills before it
  // returns.
  handler.on_chunk = [&text](std::string_view chunk) -> Status {
    text.append(chunk);
    return ok();
  };
  auto outcome = http_.perform(request, handler);
  if (!outcome) {
    webdav::HttpFailure& failure = outcome.error();
    // A request that could not be built or got no answer is a network error, a body that could not
    // be read is a protocol error, and a handler's own error is returned as it is.
    switch (failure.stage) {
      case webdav::HttpFailure::Stage::InvalidRequest:
      case webdav::HttpFailure::Stage::NoResponse:
        return AppError::network(std::move(failure.description))
            .with_detail(fmt::format("POST {} [{}]", endpoint_, label));
      case webdav::HttpFailure::Stage::Body:
        return unreadable(label, failure.description);
      case webdav::HttpFailure::Stage::Handler:
        return *std::move(failure.error);
    }
  }
  // The false argument makes parse return a discarded value instead of throwing on invalid text.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return unreadable(label, parse_error_of(text));
  return value;
}

Status CloudClient::revoke_link(std::string_view id) const {
  // The answer is decoded as any JSON value and then dropped; only an error matters to the caller.
  OMBRIX_TRY(call<nlohmann::json>(revoke_link_request(id)));
  return ok();
}

Status CloudClient::revoke_device(std::string_view id) const {
  OMBRIX_TRY(call<nlohmann::json>(revoke_device_request(id)));
  return ok();
}

}  // namespace ombrix::cloud
