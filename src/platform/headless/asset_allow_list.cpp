/*
 * Paths are stored and looked up only in their lexically normal absolute form, under the mutex; a
 * relative path is refused before the lock.
 */
#include "platform/headless/asset_allow_list.hpp"

namespace ombrix::platform::headless {

Status AssetAllowList::allow(const std::filesystem::path& file) {
  if (!file.is_absolute()) return AppError::other("chemin relatif : " + file.string());
  std::scoped_lock lock(mutex_);
  allowed_.insert(file.lexically_normal());
  return ok();
}

bool AssetAllowList::is_allowed(const std::filesystem::path& file) const {
  if (!file.is_absolute()) return false;
  std::scoped_lock lock(mutex_);
  return allowed_.count(file.lexically_normal()) != 0;
}

}  // namespace ombrix::platform::headless
