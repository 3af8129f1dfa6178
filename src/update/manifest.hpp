// The release manifest (latest.json): the latest version, its notes and publication date, and
// for each platform target the archive's address and its signature. Plain values; safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace ombrix::update {

// The largest manifest read; anything longer is refused before it is parsed.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// This build's platform target in the manifest.
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";

struct ReleaseEntry {
  std::string version;
  std::string notes;     // empty when the manifest has none
  std::string pub_date;  // as written in the manifest; empty when absent
  std::string url;       // the archive for the requested target
  std::string signature;
};

// Reads the manifest's text and picks the entry of `target`. Fails with Protocol when the text is
// not JSON, misses `version` or `platforms`, holds an invalid version, or has no usable entry
// (`url` and `signature` texts) for the target.
Result<ReleaseEntry> parse_manifest(std::string_view text, std::string_view target);

}  // namespace ombrix::update
