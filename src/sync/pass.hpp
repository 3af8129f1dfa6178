// The sync pass: brings one zone of the drive and the local sync root into agreement, in both
// directions, against the bases of the state database, and returns what it did. One pass at a
// time (the driver guarantees it); the pass owns copies of everything it uses, so a settings or
// space change made meanwhile takes effect at the next pass.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "app_error.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/policy.hpp"
#include "sync/status.hpp"
#include "webdav/client.hpp"

namespace ombrix::sync {

struct PassContext {
  webdav::WebDavClient client;
  std::filesystem::path root;
  std::string zone;
  std::string device_label;
  Owner owner;
  state::StateDb state;
  std::shared_ptr<SyncSink> sink;
  // Requested when the pass must end early: it stops between two actions (and the client's
  // requests give up) with Other "Synchronisation interrompue.".
  std::stop_token stop;
};

Result<PassSummary> run_pass(const PassContext& context);

}  // namespace ombrix::sync
