// The bridge between the page and the core: the page posts {id, cmd, args}; the name of a command
// the table marks for the page goes to the dispatcher, a "service:operation" name to a shell
// service on the allow-list, anything else is refused and logged. Every request is answered once by
// resolve(id, ok, value), with {code, message} when it fails; events reach the page's listeners by
// name. Owned by the desktop shell; handle_message() and the destructor run on the main thread,
// replies and emit() may come from any thread (they are posted to the main thread).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace ombrix::commands {
class Dispatcher;
}
namespace ombrix::platform {
class MainThread;
}

namespace ombrix::desktop {

using commands::Json;

// Answers one request: ok with a value, or not ok with {code, message}. Callable once, from any
// thread.
using Reply = std::function<void(bool ok, Json value)>;
using Service = std::function<void(const Json& args, Reply reply)>;

// The shell services the page may call, by name; nothing outside this list is ever served.
bool is_allowed_service(std::string_view name);

// The error object of a refused request (unknown command, bad arguments, service not allowed).
Json refusal(std::string message);

class PageBridge {
 public:
  // `run_script` runs JavaScript in the page (main thread only).
  PageBridge(commands::Dispatcher& dispatcher, platform::MainThread& main_thread,
             std::function<void(const std::string& script)> run_script);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Registers the handler of an allowed service. Returns false (and serves nothing) for a name
  // outside the allow-list.
  bool add_service(const std::string& name, Service service);

  // One message posted by the page (the JSON text of {id, cmd, args}).
  void handle_message(std::string_view text);

  // Sends an event to the page's listeners of that name. Safe from any thread.
  void emit(std::string_view event, const Json& payload);

  // The page was (re)loaded: its listeners are gone.
  void forget_listeners();

  std::size_t listener_count() const { return listeners_.size(); }

  // Called on the main thread, before the page has the answer, with the name of each command
  // that answered a value (not an error). Set once, before the page loads.
  std::function<void(const std::string& cmd)> on_answered;

 private:
  struct Alive {
    bool value = true;
  };
  void answer(std::int64_t id, bool ok, Json value);
  void run_on_main(std::function<void()> task);

  commands::Dispatcher& dispatcher_;
  platform::MainThread& main_thread_;
  std::function<void(const std::string&)> run_script_;
  std::map<std::string, Service, std::less<>> services_;  // constant after set-up
  std::map<std::int64_t, std::string> listeners_;         // main thread only: id -> event
  std::shared_ptr<Alive> alive_;                          // main thread only
};

// The script that resolves request `id` in the page.
std::string resolve_script(std::int64_t id, bool ok, const Json& value);

}  // namespace ombrix::desktop
