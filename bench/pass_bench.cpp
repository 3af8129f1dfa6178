/*
 * Builds the set-up the one-pass benchmarks share and the pass context they run. set_up checks
 * that the vault is up, clears and recreates the benchmark's zone, and works out where that zone
 * sits on disk. It then opens the drive client, the state database and the sync root inside the
 * temporary folder; any failure is printed to stderr and answered with nullptr. The destructor
 * removes the zone again. context() hands the bench's own members to default_pass_context.
 */
#include "pass_bench.hpp"

#include <cstdio>

#include "config/config.hpp"

namespace ombrix::bench {

namespace fs = std::filesystem;

std::unique_ptr<PassBench> PassBench::set_up(const std::string& name) {
  const testing::Vault& vault = testing::vault();
  if (vault.webdav_url.empty()) {
    std::fprintf(stderr, "the development vault did not start\n");
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it and the bench is built with
  // new.
  std::unique_ptr<PassBench> bench(new PassBench(vault));
  bench->zone_ = vault.writable_zone + "/" + name;
  // Removing the zone before creating it drops whatever an earlier run left there, so each
  // benchmark starts from an empty zone.
  testing::remove_remote(bench->zone_);
  testing::make_remote_folder(bench->zone_);
  // The zone starts with a slash, and joining an absolute path with / would replace dav_root
  // instead of appending to it. substr(1) drops that slash, so "/a/b" lands at dav_root/a/b.
  bench->served_zone_ = fs::path(vault.dav_root) / bench->zone_.substr(1);

  auto client = webdav::WebDavClient::create(vault.webdav_url, vault.username, vault.token);
  if (!client) {
    std::fprintf(stderr, "client of the drive: %s\n", client.error().message().c_str());
    return nullptr;
  }
  bench->client_.emplace(std::move(*client));
  auto state = state::StateDb::open(bench->dir_ / "state.db");
  if (!state) {
    std::fprintf(stderr, "state database: %s\n", state.error().message().c_str());
    return nullptr;
  }
  bench->state_.emplace(std::move(*state));
  bench->root_ = bench->dir_ / "root";
  std::error_code ec;
  fs::create_directories(bench->root_, ec);
  if (ec) {
    std::fprintf(stderr, "sync root %s: %s\n", bench->root_.c_str(), ec.message().c_str());
    return nullptr;
  }
  return bench;
}

PassBench::~PassBench() {
  // An early return in set_up after the zone exists still destroys the bench, so the zone is
  // removed then too.
  if (!zone_.empty()) testing::remove_remote(zone_);
}

sync::PassContext PassBench::context(webdav::WebDavClient client,
                                     std::shared_ptr<sync::SyncSink> sink) const {
  return default_pass_context(std::move(client), vault_, zone_, root_, *state_, std::move(sink));
}

sync::PassContext default_pass_context(webdav::WebDavClient client, const testing::Vault& vault,
                                       const std::string& zone, const fs::path& root,
                                       const state::StateDb& state,
                                       std::shared_ptr<sync::SyncSink> sink) {
  // The URL is read here because the braced initialiser below moves the client away.
  const std::string base_url = client.base_url();
  sync::PassContext context{
      std::move(client),
      root,
      zone,
      "Banc d'essai",
      sync::Owner{vault.username, base_url, zone, sync::owner_fingerprint(vault.token)},
      state,
      std::move(sink),
      {}};
  // A default-constructed Settings supplies the program's defaults, which replace those of the
  // context.
  const config::Settings defaults;
  context.transfer_concurrency = defaults.transfer_concurrency;
  context.request_ceiling = defaults.request_ceiling;
  return context;
}

}  // namespace ombrix::bench
