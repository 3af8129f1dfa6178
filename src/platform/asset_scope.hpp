// The scope of the page's asset protocol: the local files that the page may load (previews of
// PDFs and images). The application owns one for its whole life; implementations are safe to use
// from any thread.
#pragma once

#include <filesystem>

#include "base/app_error.hpp"

namespace ombrix::platform {

class AssetScope {
 public:
  virtual ~AssetScope() = default;
  // Lets the page load this file. Failure: an Other error whose text is the reason alone
  // (callers add the context).
  virtual Status allow(const std::filesystem::path& file) = 0;
  virtual bool is_allowed(const std::filesystem::path& file) const = 0;
};

}  // namespace ombrix::platform
