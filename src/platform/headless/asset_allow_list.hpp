// An asset scope that only keeps the list of allowed files: what runs without a web view (the
// headless application, the command line, tests). Safe from any thread: one mutex guards the list.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/asset_scope.hpp"

namespace ombrix::platform::headless {

class AssetAllowList final : public AssetScope {
 public:
  // Only absolute paths are accepted; they are kept in their lexically normal form, so
  // "/a/./b" and "/a/b" are one file.
  Status allow(const std::filesystem::path& file) override;
  bool is_allowed(const std::filesystem::path& file) const override;

 private:
  mutable std::mutex mutex_;  // guards allowed_
  std::set<std::filesystem::path> allowed_;
};

}  // namespace ombrix::platform::headless
