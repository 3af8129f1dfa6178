// The desktop portal as the end-to-end tests play it on their session bus: the program under
// test (run with GTK_USE_PORTAL=1) asks it for the folder dialog, which answers the folder the
// test chose, and for proxies (none). Serves on a thread of its own; the accessors may be called
// from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace ombrix::testing {

struct FolderRequest {
  std::string title;
  bool directory = false;
  std::string current_folder;
};

class FakePortal {
 public:
  FakePortal();
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Whether it owns the portal's name on the session bus (waits for it).
  bool ready();
  // The folder the next folder dialogs answer; empty: they are cancelled.
  void answer_folder(const std::string& path);
  std::vector<FolderRequest> folder_requests() const;

 private:
  void serve();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mutex_;  // guards the fields below
  bool owned_ = false;
  bool lost_ = false;
  std::string folder_;
  std::vector<FolderRequest> folder_requests_;
  std::thread thread_;

  friend struct PortalCalls;
};

}  // namespace ombrix::testing
