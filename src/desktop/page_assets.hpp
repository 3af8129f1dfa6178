// The page's files embedded in the executable: a table generated at build time from the page's
// build folder (index.html, one hashed script, one hashed stylesheet), each stored compressed with
// Brotli. Constant data: safe to read from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace ombrix::desktop {

struct PageAsset {
  std::string_view path;  // the request path: "/index.html", "/assets/index-1a2b3c4d.js"
  std::string_view mime;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // once decompressed
};

// The table of the build (defined by the generated source linked into the executable).
std::span<const PageAsset> page_assets();

// The asset served at a request path ("/" is "/index.html"); none when the path is not in it.
std::optional<PageAsset> find_page_asset(std::string_view path);

// The asset's contents, decompressed. Fails when the stored data is damaged.
Result<std::string> decompress(const PageAsset& asset);

}  // namespace ombrix::desktop
