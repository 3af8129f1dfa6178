// A SecretStore held in memory: for tests, and as a stand-in where no credential store exists.
// Thread-safe (one mutex around the map). fail_with() makes every call fail, to test error paths.
#pragma once

#include <map>
#include <mutex>

#include "platform/secret_store.hpp"

namespace ombrix::platform {

class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> find(const std::string& account) override;
  Status save(const std::string& account, const std::string& secret) override;
  Result<bool> erase(const std::string& account) override;

  void fail_with(std::optional<AppError> error);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // guards items_ and failure_
  std::map<std::string, std::string> items_;
  std::optional<AppError> failure_;
};

}  // namespace ombrix::platform
