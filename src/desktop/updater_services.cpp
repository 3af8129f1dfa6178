/*
 * Serves the page's update check and install requests on a worker pool, sharing one UpdaterState
 * between both services through a shared_ptr that the queued tasks also hold. A check stores its
 * result as last_offer. An install first claims the installing flag under the mutex, then uses
 * last_offer or checks again, installs while streaming progress events named by the page, and
 * finally clears the flag. It also drops the offer once the install succeeds. Settings come from
 * the build, optionally overridden by environment variables in developer builds, and a build
 * without endpoint or key answers checks with a fixed error.
 */
#include "desktop/updater_services.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "runtime/worker_pool.hpp"

namespace ombrix::desktop {
namespace {

constexpr std::string_view kLogTarget = "ombrix_desktop_lib::updater";

// Owned jointly by both service closures and every submitted task, so it outlives registration and
// stays valid while a task is queued or running.
struct UpdaterState {
  explicit UpdaterState(update::UpdaterSettings s) : settings(std::move(s)) {}
  const update::UpdaterSettings settings;  // constant after construction

  std::mutex mutex;  // guards last_offer and installing
  // Written by every successful check, including an empty one: a check finding no update clears an
  // earlier offer.
  std::optional<update::Offer> last_offer;
  bool installing = false;
};

Json error_json(const AppError& error) { return error.to_json(); }

// What a check answers in a build without an update address or key: the page says so instead of
// reporting an unreachable server.
Json updates_disabled() {
  Json error = Json::object();
  error["code"] = std::string(kUpdatesDisabledCode);
  error["message"] = "Mises à jour automatiques désactivées dans cette version";
  return error;
}

}  // namespace

update::UpdaterSettings updater_settings() {
  update::UpdaterSettings settings = update::build_settings();
#ifdef OMBRIX_WEB_DEVELOPER_TOOLS
  // Only non-empty values override the built-in settings.
  if (const char* endpoint = std::getenv("OMBRIX_UPDATE_ENDPOINT"); endpoint && *endpoint)
    settings.endpoint = endpoint;
  if (const char* key = std::getenv("OMBRIX_UPDATE_PUBKEY"); key && *key) settings.public_key = key;
#endif
  return settings;
}

bool updates_enabled(const update::UpdaterSettings& settings) {
  return !settings.endpoint.empty() && !settings.public_key.empty();
}

Json offer_to_json(const update::Offer& offer) {
  Json json = Json::object();
  json["version"] = offer.version;
  json["currentVersion"] = offer.current_version;
  // Empty notes or date reach the page as null rather than "".
  json["notes"] = offer.notes.empty() ? Json(nullptr) : Json(offer.notes);
  json["pubDate"] = offer.pub_date.empty() ? Json(nullptr) : Json(offer.pub_date);
  return json;
}

// Example: a Progress event with chunk_length 8192 becomes
// {"event":"Progress","data":{"chunkLength":8192}}. A Started event without a known length gets an
// empty data object.
Json install_event_to_json(const update::InstallEvent& event) {
  Json json = Json::object();
  Json data = Json::object();
  switch (event.kind) {
    case update::InstallEvent::Kind::Started:
      json["event"] = "Started";
      if (event.content_length) data["contentLength"] = *event.content_length;
      break;
    case update::InstallEvent::Kind::Progress:
      json["event"] = "Progress";
      data["chunkLength"] = event.chunk_length;
      break;
    case update::InstallEvent::Kind::Finished:
      json["event"] = "Finished";
      break;
  }
  json["data"] = std::move(data);
  return json;
}

void add_updater_services(PageBridge& bridge, runtime::WorkerPool& workers,
                          update::UpdaterSettings settings) {
  // Leftovers are swept only for a user installation, on the worker so start-up does not wait.
  if (update::copy_kind(settings.layout, settings.executable) ==
      update::CopyKind::UserInstallation) {
    workers.submit([layout = settings.layout] { update::sweep_leftovers_at_start(layout); });
  }
  auto state = std::make_shared<UpdaterState>(std::move(settings));
  bridge.add_service("updater:check", [state, &workers](const Json&, Reply reply) {
    // Answered immediately, without a worker, when updates are disabled.
    if (!updates_enabled(state->settings)) {
      reply(false, updates_disabled());
      return;
    }
    const bool submitted = workers.submit([state, reply] {
      auto offer = update::check_for_update(state->settings);
      if (!offer) {
        reply(false, error_json(offer.error()));
        return;
      }
      {
        std::scoped_lock lock(state->mutex);
        state->last_offer = *offer;
      }
      // null means the check succeeded and no update is available.
      reply(true, offer->has_value() ? offer_to_json(**offer) : Json(nullptr));
    });
    // A pool refusing work is answered at once, so the page is never left waiting.
    if (!submitted) reply(false, refusal("Ombrix est en train de s'arrêter."));
  });
  bridge.add_service("updater:downloadAndInstall", [state, &workers, &bridge](const Json& args,
                                                                              Reply reply) {
    std::string event;
    if (args.contains("event")) {
      // rfind at position 0 is a prefix test: "updater:progress" is accepted, "sync:progress" is
      // refused. Without {event}, no progress is emitted.
      if (!args["event"].is_string() ||
          args["event"].get<std::string>().rfind("updater:", 0) != 0) {
        reply(false, refusal("updater:downloadAndInstall attend {event} commençant par updater:"));
        return;
      }
      event = args["event"].get<std::string>();
    }
    {
      std::scoped_lock lock(state->mutex);
      // Only one install at a time. The flag is set before submitting and cleared on every later
      // path, at the end of the task or below when submission fails.
      if (state->installing) {
        reply(false, error_json(AppError::other(update::kInstallBusyMessage)));
        return;
      }
      state->installing = true;
    }
    const bool submitted = workers.submit([state, reply, event, &bridge] {
      std::optional<update::Offer> offer;
      {
        std::scoped_lock lock(state->mutex);
        offer = state->last_offer;
      }
      Status result = ok();
      // No remembered offer: a fresh check decides, and finding no update counts as a failure.
      if (!offer) {
        auto checked = update::check_for_update(state->settings);
        if (!checked)
          result = checked.error();
        else if (!checked->has_value())
          result = AppError::other("Aucune mise à jour n'est disponible.");
        else
          offer = **checked;
      }
      if (result) {
        result = update::install_update(state->settings, *offer,
                                        [&bridge, &event](const update::InstallEvent& e) {
                                          if (!event.empty())
                                            bridge.emit(event, install_event_to_json(e));
                                        });
      }
      {
        std::scoped_lock lock(state->mutex);
        state->installing = false;
        // Success forgets the installed offer, so the next install checks again; a failure keeps
        // it for a retry.
        if (result) state->last_offer.reset();
      }
      if (result) {
        reply(true, nullptr);
      } else {
        log::error(kLogTarget, "mise à jour non installée : {}", result.error().message());
        reply(false, error_json(result.error()));
      }
    });
    // The task never runs, so the flag is released here or every later install would be refused as
    // busy.
    if (!submitted) {
      std::scoped_lock lock(state->mutex);
      state->installing = false;
      reply(false, refusal("Ombrix est en train de s'arrêter."));
    }
  });
}

}  // namespace ombrix::desktop
