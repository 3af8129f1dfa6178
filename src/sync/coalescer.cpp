/*
 * Admits a key's record by comparing now with when its last record passed.
 */
#include "sync/coalescer.hpp"

namespace ombrix::sync {

bool Coalescer::admit(const std::string& key, bool final) {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  std::scoped_lock lock(mutex_);
  if (final) {
    last_sent_.erase(key);
    return true;
  }
  // A new key is stamped now and admitted; an existing stamp stays until admitted again.
  auto [it, first] = last_sent_.try_emplace(key, now);
  if (first) return true;
  if (now - it->second < interval_) return false;
  it->second = now;
  return true;
}

}  // namespace ombrix::sync
