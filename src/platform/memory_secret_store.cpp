/*
 * Keeps each account's secret in a map under one mutex. While fail_with has set an error, find,
 * save and erase return that error without touching the map. size() still reports the count.
 */
#include "platform/memory_secret_store.hpp"

namespace ombrix::platform {

Result<std::optional<std::string>> MemorySecretStore::find(const std::string& account) {
  std::scoped_lock lock(mutex_);
  if (failure_) return *failure_;
  auto found = items_.find(account);
  if (found == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Status MemorySecretStore::save(const std::string& account, const std::string& secret) {
  std::scoped_lock lock(mutex_);
  if (failure_) return *failure_;
  // Assignment replaces any existing secret, so an account never holds two items.
  items_[account] = secret;
  return ok();
}

Result<bool> MemorySecretStore::erase(const std::string& account) {
  std::scoped_lock lock(mutex_);
  if (failure_) return *failure_;
  return items_.erase(account) > 0;
}

void MemorySecretStore::fail_with(std::optional<AppError> error) {
  std::scoped_lock lock(mutex_);
  failure_ = std::move(error);
}

std::size_t MemorySecretStore::size() const {
  std::scoped_lock lock(mutex_);
  return items_.size();
}

}  // namespace ombrix::platform
