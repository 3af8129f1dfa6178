#include "desktop/content_policy.hpp"

#include "build_config.hpp"

namespace ombrix::desktop {

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path));
}

std::string content_security_policy(std::string_view app_origin, std::string_view drive_origin,
                                    std::string_view files_origin) {
  const std::string asset = std::string(kAssetScheme) + ":";
  const std::string app = origin_of(app_origin);
  const std::string drive = origin_of(drive_origin);
  const std::string files = origin_of(files_origin);
  return "default-src 'self'; img-src 'self' data: " + asset + " " + files + "; media-src 'self' " +
         files + "; style-src 'self' 'unsafe-inline'; font-src 'self' data:" + "; connect-src " +
         asset + " " + app + " " + drive + "; frame-src 'self' " + asset + "; object-src " + asset;
}

std::string build_content_security_policy() {
  return content_security_policy(build::kAppUrl, build::kWebdavUrl, build::kFilesUrl);
}

}  // namespace ombrix::desktop
