// The set-up the one-pass benchmarks (sync_pass_bench, bandwidth_bench) share: the development
// vault on loopback, a zone of the benchmark's own below its writable zone (emptied first and
// removed again when the set-up is destroyed), a client of the drive and, in a temporary folder,
// a sync root and a state database. Owned by the benchmark's main; used on its thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "state/state_db.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace ombrix::bench {

// A pass over `zone` of the vault's drive into `root`, as the program makes one: the settings'
// defaults for the transfers at once and the pace's ceiling (a context's own defaults are a pass
// that never widens).
sync::PassContext default_pass_context(webdav::WebDavClient client, const testing::Vault& vault,
                                       const std::string& zone, const std::filesystem::path& root,
                                       const state::StateDb& state,
                                       std::shared_ptr<sync::SyncSink> sink = nullptr);

class PassBench {
 public:
  // Starts the vault, empties the zone "<writable zone>/<name>" and opens the client, the sync
  // root and the state database; prints why on stderr and answers nullptr when one fails.
  static std::unique_ptr<PassBench> set_up(const std::string& name);
  ~PassBench();
  PassBench(const PassBench&) = delete;
  PassBench& operator=(const PassBench&) = delete;

  const testing::Vault& vault() const { return vault_; }
  const webdav::WebDavClient& client() const { return *client_; }
  const std::string& zone() const { return zone_; }                          // its drive path
  const std::filesystem::path& served_zone() const { return served_zone_; }  // on disk
  const std::filesystem::path& root() const { return root_; }                // the sync root

  // A pass over the zone into the sync root (default_pass_context), through `client` (client()
  // or one made from it, with limits), telling `sink`.
  sync::PassContext context(webdav::WebDavClient client,
                            std::shared_ptr<sync::SyncSink> sink) const;

 private:
  explicit PassBench(const testing::Vault& vault) : vault_(vault) {}

  const testing::Vault& vault_;
  std::string zone_;
  std::filesystem::path served_zone_;
  testing::TempDir dir_;
  std::filesystem::path root_;
  std::optional<webdav::WebDavClient> client_;
  std::optional<state::StateDb> state_;
};

}  // namespace ombrix::bench
