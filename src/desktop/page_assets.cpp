/*
 * Finds embedded page files by path and Brotli-decompresses them. find_page_asset scans
 * page_assets() in order, with an empty path or "/" meaning "/index.html"; decompress fills a
 * buffer of the declared size.
 */
#include "desktop/page_assets.hpp"

#include <brotli/decode.h>

namespace ombrix::desktop {

std::optional<PageAsset> find_page_asset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const PageAsset& asset : page_assets()) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

Result<std::string> decompress(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  const auto status = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  // Anything but success, or output shorter than declared, is an error.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return AppError::other("ressource de la page illisible : " + std::string(asset.path));
  return out;
}

}  // namespace ombrix::desktop
