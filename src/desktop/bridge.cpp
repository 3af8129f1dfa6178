/*
 * Routes JSON messages from the page either to shell services registered under allow-listed
 * "service:operation" names or to the command dispatcher. Each message is answered by running a
 * resolve script in the page. Every Reply is guarded to fire once and posts answer() to the main
 * thread through run_on_main(), which drops the task if the bridge is gone. The constructor
 * registers the three event services, which fill listeners_; emit() consults that map on the main
 * thread before sending an event script.
 */
#include "desktop/bridge.hpp"

#include <array>
#include <atomic>

#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "platform/main_thread.hpp"

namespace ombrix::desktop {
namespace {

constexpr std::string_view kLogTarget = "ombrix_desktop_lib::desktop";

// Events, paths, application, window state queries, dialogs, log, notifications, opener,
// process restart and the updater: what the page's window may call, and nothing more.
constexpr std::array<std::string_view, 24> kAllowedServices = {
    "event:listen",
    "event:unlisten",
    "event:emit",
    "path:homeDir",
    "app:getVersion",
    "app:getName",
    "app:getIdentifier",
    "window:title",
    "window:innerSize",
    "window:outerPosition",
    "window:isVisible",
    "window:isMaximized",
    "window:isMinimized",
    "window:isFocused",
    "window:toggleMaximize",
    "dialog:openFolder",
    "log:write",
    "notification:isPermissionGranted",
    "notification:requestPermission",
    "notification:send",
    "opener:open",
    "process:restart",
    "updater:check",
    "updater:downloadAndInstall",
};

// ensure_ascii escapes every non-ASCII character, U+2028 and U+2029 included. The replace handler
// turns invalid UTF-8 into U+FFFD instead of throwing.
std::string to_script_literal(const Json& value) {
  // ASCII-only JSON is a valid JavaScript literal.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

bool is_allowed_service(std::string_view name) {
  // A linear scan of the fixed list; names must match exactly, so "window:Title" is refused.
  for (auto allowed : kAllowedServices) {
    if (allowed == name) return true;
  }
  return false;
}

Json refusal(std::string message) {
  Json error = Json::object();
  error["code"] = "refused";
  error["message"] = std::move(message);
  return error;
}

std::string resolve_script(std::int64_t id, bool ok, const Json& value) {
  // Example: id 7, ok, value {"a":1} gives window.__OMBRIX_BRIDGE__ &&
  // window.__OMBRIX_BRIDGE__.resolve(7, true, {"a":1}); the && guard makes it do nothing on a page
  // without the bridge object.
  return "window.__OMBRIX_BRIDGE__ && window.__OMBRIX_BRIDGE__.resolve(" + std::to_string(id) +
         ", " + (ok ? "true" : "false") + ", " + to_script_literal(value) + ");";
}

PageBridge::PageBridge(commands::Dispatcher& dispatcher, platform::MainThread& main_thread,
                       std::function<void(const std::string& script)> run_script)
    : dispatcher_(dispatcher),
      main_thread_(main_thread),
      run_script_(std::move(run_script)),
      alive_(std::make_shared<Alive>()) {
  add_service("event:listen", [this](const Json& args, Reply reply) {
    auto event = args.find("event");
    auto id = args.find("id");
    if (event == args.end() || !event->is_string() || id == args.end() ||
        !id->is_number_integer()) {
      reply(false, refusal("event:listen attend {event, id}"));
      return;
    }
    // A second listen with the same id replaces the event name it was bound to.
    listeners_[id->get<std::int64_t>()] = event->get<std::string>();
    reply(true, nullptr);
  });
  add_service("event:unlisten", [this](const Json& args, Reply reply) {
    auto id = args.find("id");
    if (id == args.end() || !id->is_number_integer()) {
      reply(false, refusal("event:unlisten attend {id}"));
      return;
    }
    // Erasing an unknown id does nothing and still answers ok.
    listeners_.erase(id->get<std::int64_t>());
    reply(true, nullptr);
  });
  add_service("event:emit", [this](const Json& args, Reply reply) {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      reply(false, refusal("event:emit attend {event, payload}"));
      return;
    }
    emit(event->get<std::string>(), args.value("payload", Json(nullptr)));
    reply(true, nullptr);
  });
}

// Tasks posted earlier find the flag cleared or the Alive gone, and are skipped.
PageBridge::~PageBridge() { alive_->value = false; }

bool PageBridge::add_service(const std::string& name, Service service) {
  if (!is_allowed_service(name)) {
    log::error(kLogTarget, "service hors de la liste autorisée : {}", name);
    return false;
  }
  // Registering a name twice replaces the earlier handler.
  services_.insert_or_assign(name, std::move(service));
  return true;
}

void PageBridge::run_on_main(std::function<void()> task) {
  std::weak_ptr<Alive> alive = alive_;
  // Only a weak reference travels with the task, so a bridge destroyed before the main thread runs
  // it turns the task into a no-op instead of touching its members.
  main_thread_.post([alive, task = std::move(task)] {
    if (auto still = alive.lock(); still && still->value) task();
  });
}

void PageBridge::answer(std::int64_t id, bool ok, Json value) {
  run_script_(resolve_script(id, ok, value));
}

void PageBridge::handle_message(std::string_view text) {
  // Parsing without exceptions gives a discarded value on bad JSON, which fails is_object() and is
  // ignored. No answer is sent, since no id was read.
  const Json message = Json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    log::warning(kLogTarget, "message de la page ignoré : {}", text.substr(0, 200));
    return;
  }
  const std::int64_t id = message["id"].get<std::int64_t>();
  const std::string cmd = message["cmd"].get<std::string>();
  // Missing args default to an empty object; args that are present are kept as sent, whatever
  // their type.
  Json args = message.contains("args") ? message["args"] : Json::object();

  // Every answer goes through the main thread, whichever thread produced it, and only once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  Reply reply = [this, id, once](bool ok, Json value) {
    // exchange() lets only the first call through, even when two threads reply at once.
    if (once->exchange(true)) return;
    run_on_main([this, id, ok, value = std::move(value)] { answer(id, ok, value); });
  };

  // Any name containing a colon is treated as a service and never reaches the dispatcher.
  if (cmd.find(':') != std::string::npos) {
    auto found = services_.find(cmd);
    if (found == services_.end()) {
      log::warning(kLogTarget, "service refusé à la page : {}", cmd);
      reply(false, refusal("service non autorisé : " + cmd));
      return;
    }
    // Services read their arguments with find() and value(), which expect an object.
    if (!args.is_object()) {
      reply(false, refusal("les arguments doivent former un objet JSON"));
      return;
    }
    found->second(args, reply);
    return;
  }
  // The page reaches only the commands marked for it; the others are the command line's.
  if (const commands::CommandSpec* command = dispatcher_.table().find(cmd);
      command != nullptr && !command->page_may_call) {
    log::warning(kLogTarget, "commande refusée à la page : {}", cmd);
    reply(false, refusal("commande non autorisée depuis la fenêtre : " + cmd));
    return;
  }
  dispatcher_.dispatch(
      cmd, std::move(args),
      [this, reply, cmd](commands::CommandOutcome outcome) {
        switch (outcome.kind) {
          case commands::CommandOutcome::Kind::Answered:
            // on_answered is posted before the reply, and only for a value, never for a failure or
            // a refusal.
            if (on_answered) run_on_main([this, cmd] { on_answered(cmd); });
            reply(true, std::move(outcome.value));
            return;
          case commands::CommandOutcome::Kind::Failed:
            reply(false, std::move(outcome.value));
            return;
          case commands::CommandOutcome::Kind::Refused:
            reply(false, refusal(std::move(outcome.refusal)));
            return;
        }
      },
      commands::Caller::Page);
}

void PageBridge::emit(std::string_view event, const Json& payload) {
  // The event name is copied into the task because the view may not outlive this call.
  run_on_main([this, event = std::string(event), payload] {
    bool listened = false;
    // One listener of that name is enough: a single dispatch script reaches all of them in the
    // page.
    for (const auto& [id, name] : listeners_) listened = listened || name == event;
    if (!listened) return;
    run_script_("window.__OMBRIX_BRIDGE__ && window.__OMBRIX_BRIDGE__.dispatch(" +
                to_script_literal(Json(event)) + ", " + to_script_literal(payload) + ");");
  });
}

// Without this, the old page's ids would keep emit() sending scripts for listeners that no longer
// exist.
void PageBridge::forget_listeners() { listeners_.clear(); }

}  // namespace ombrix::desktop
