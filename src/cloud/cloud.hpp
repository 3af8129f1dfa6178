// CloudClient: the web API of the vault, one endpoint ("{appUrl}/api/drive/desktop") where every
// call is a POST of a JSON object naming its action, with Bearer authorisation. Built anew for
// each command; cheap to copy (copies share one HttpClient). Const and safe from several threads.
// Every call is logged "POST {endpoint} [{action}] → {status}", never with its token; nothing is
// retried or cached.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "cloud/cloud_records.hpp"
#include "webdav/http_client.hpp"

namespace ombrix::cloud {

class CloudClient {
 public:
  // Removes every trailing "/" from the app URL, checks it (https, or http to a loopback host
  // only) and builds the HTTP client. Failure: Other "client HTTP : {}".
  static Result<CloudClient> create(std::string_view app_url, std::string token);

  const std::string& endpoint() const { return endpoint_; }

  // One call, its answer read whole and decoded as T (nlohmann::json for any value). Errors:
  // Network when no response comes or the request cannot be built (a token that is not a valid
  // header value); the status table's error for a status outside 100-299 (body unread); Protocol
  // "réponse de « {action} » illisible : {}" when the body cannot be read, is not JSON, has
  // trailing characters or does not fit T.
  template <class T>
  Result<T> call(const nlohmann::json& body) const {
    Result<nlohmann::json> value = call_value(body);
    if (!value) return value.error();
    tl::expected<T, std::string> decoded = decode<T>(*value);
    if (!decoded) return unreadable(action_label(body), decoded.error());
    return *std::move(decoded);
  }

  // The actions, each with its request body and answer record.
  Result<SpaceInfo> space() const { return call<SpaceInfo>(space_request()); }
  Result<Links> links(std::string_view path) const { return call<Links>(links_request(path)); }
  Result<NewShare> share(std::string_view path, const ShareOptions& options) const {
    return call<NewShare>(share_request(path, options));
  }
  Status revoke_link(std::string_view id) const;
  Result<Devices> devices() const { return call<Devices>(devices_request()); }
  Status revoke_device(std::string_view id) const;
  Result<Storage> storage() const { return call<Storage>(storage_request()); }
  Result<ProcessingList> processing() const { return call<ProcessingList>(processing_request()); }
  Result<Guides> guides() const { return call<Guides>(guides_request()); }
  Result<Guide> guide(std::string_view slug) const { return call<Guide>(guide_request(slug)); }

  // The text of the body's "action" member, "?" when it is missing or not a text.
  static std::string action_label(const nlohmann::json& body);

 private:
  CloudClient(std::string endpoint, std::string authorization, webdav::HttpClient http)
      : endpoint_(std::move(endpoint)),
        authorization_(std::move(authorization)),
        http_(std::move(http)) {}

  // Sends the call and parses the whole answer as one JSON value.
  Result<nlohmann::json> call_value(const nlohmann::json& body) const;
  static AppError unreadable(const std::string& action, const std::string& description);

  // Constant after construction.
  std::string endpoint_;
  std::string authorization_;  // "Bearer ..."; never logged
  webdav::HttpClient http_;
};

}  // namespace ombrix::cloud
