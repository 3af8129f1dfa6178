// A SecretStore in plain files, for machines without a Secret Service (a server, a container): one
// file per account in a folder of its own, the folder mode 0700 and each file mode 0600, replaced
// atomically (temporary file, fsync, rename). A token file that is not a plain file of this
// user's closed to everyone else is refused with how to fix it, never read. The user opts into it
// explicitly; it is never chosen as a fallback. Keeps no state besides the folder path: safe from
// any thread, and two writers of one account leave one of the two secrets whole.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/secret_store.hpp"

namespace ombrix::platform::headless {

class FileSecretStore final : public SecretStore {
 public:
  // The folder is created (mode 0700) on first use; an existing one is narrowed to 0700.
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::optional<std::string>> find(const std::string& account) override;
  Status save(const std::string& account, const std::string& secret) override;
  Result<bool> erase(const std::string& account) override;

  // Removes the temporary copies a save cut short by a crash left behind; answers which. Run at
  // start, before any save.
  std::vector<std::filesystem::path> remove_leftovers();

  const std::filesystem::path& folder() const { return folder_; }
  // The file that holds an account's secret ("<account>.token" in the folder).
  std::filesystem::path file_for(const std::string& account) const;

 private:
  std::filesystem::path folder_;
};

// The folder used beside the settings: "<configuration folder>/tokens".
std::filesystem::path token_folder_in(const std::filesystem::path& config_folder);

}  // namespace ombrix::platform::headless
