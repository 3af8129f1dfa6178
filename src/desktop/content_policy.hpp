// The page's content security policy and the origins it names. Constant text built from the
// build settings; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::desktop {

// The scheme the page is served from ("ombrix://app/") and the one that serves preview files
// from the asset scope ("ombrix-asset:///home/…").
inline constexpr std::string_view kPageScheme = "ombrix";
inline constexpr std::string_view kPageOrigin = "ombrix://app";
inline constexpr std::string_view kAssetScheme = "ombrix-asset";

// The policy sent with every page response, for the given service origins.
std::string content_security_policy(std::string_view app_origin, std::string_view drive_origin,
                                    std::string_view files_origin);

// The policy of this build (its service origins are build settings).
std::string build_content_security_policy();

// The origin (scheme://host[:port]) of a URL; the URL itself when it has no path.
std::string origin_of(std::string_view url);

}  // namespace ombrix::desktop
