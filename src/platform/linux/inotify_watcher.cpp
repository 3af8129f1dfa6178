/*
 * Watches a folder tree with inotify. start_inotify_watcher opens a non-blocking inotify
 * descriptor and an eventfd, watches the root and every subfolder, then starts a jthread that
 * polls both and hands decoded events to the handler on that thread. A map from watch descriptor
 * to folder turns each event into a full path. New subfolders get watches as they appear, and
 * watches are dropped on IN_IGNORED. The destructor wakes, stops and joins the thread before
 * closing the descriptors.
 */
#include "platform/linux/inotify_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "base/log.hpp"

namespace ombrix::platform::linux_impl {
namespace {

// IN_DONT_FOLLOW and IN_ONLYDIR make add_watch fail on a symbolic link or a non-folder instead of
// watching its target.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, FileEventHandler handler)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

  // The eventfd write makes poll return at once; the join must finish before the descriptors are
  // closed, since the thread still reads them.
  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
      // The thread also polls with a time-out, so it ends even if the wake-up is lost.
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  // Adds watches on a folder and every folder below it. Called before the thread starts, then only
  // from the thread: watches_ needs no lock.
  bool watch_tree(const std::filesystem::path& folder, std::string& error) {
    if (!add_watch(folder, error)) return false;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        folder, std::filesystem::directory_options::skip_permission_denied, ec);
    // Errors end the walk quietly once the root itself is watched, so a partly watched tree still
    // counts as success.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // is_directory follows links, so is_symlink is checked as well to keep linked folders
      // unwatched.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        std::string ignored;
        add_watch(it->path(), ignored);  // a folder removed meanwhile is simply not watched
      }
    }
    return true;
  }

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) noexcept {
      try {
        read_loop(stop);
      } catch (const std::exception& e) {
        log::error(log::kWatcher, "surveillance interrompue : {}", e.what());
      } catch (...) {
        log::error(log::kWatcher, "surveillance interrompue");
      }
    });
  }

 private:
  bool add_watch(const std::filesystem::path& folder, std::string& error) {
    const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
    if (wd < 0) {
      error = std::strerror(errno);
      return false;
    }
    watches_[wd] = folder;
    return true;
  }

  void read_loop(const std::stop_token& stop) {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // The 500 ms time-out bounds how long a stop request waits if the wake-up is missed.
      const int ready = ::poll(fds, 2, 500);
      if (ready < 0 && errno != EINTR) return;
      // A time-out, an interrupted poll or the wake-up all go back to the stop check; only inotify
      // readiness leads to read.
      if (ready <= 0 || (fds[1].revents & POLLIN) != 0) continue;
      const ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
      if (length <= 0) continue;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event);
        // Each record is followed by len bytes of padded name, so the next one starts
        // sizeof(inotify_event) + len bytes further on.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void handle(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      handler_({FileEvent::Kind::Overflow, {}});
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      watches_.erase(event.wd);
      return;
    }
    auto folder = watches_.find(event.wd);
    if (folder == watches_.end()) return;
    std::filesystem::path path = folder->second;
    if (event.len > 0) path /= std::string(event.name);

    // Subfolders inside a moved-in folder produce no events of their own, so the new folder's
    // whole tree is walked here before its event is reported.
    if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      std::string ignored;
      watch_tree(path, ignored);
    }

    // The checks run in this order, so a mask with several bits maps to the first match: created,
    // removed, renamed, modified, then metadata.
    FileEvent::Kind kind;
    if ((event.mask & IN_CREATE) != 0) {
      kind = FileEvent::Kind::Created;
    } else if ((event.mask & (IN_DELETE | IN_DELETE_SELF)) != 0) {
      kind = FileEvent::Kind::Removed;
    } else if ((event.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) != 0) {
      kind = FileEvent::Kind::Renamed;
    } else if ((event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
      kind = FileEvent::Kind::Modified;
    } else if ((event.mask & IN_ATTRIB) != 0) {
      kind = FileEvent::Kind::MetadataOnly;
    } else {
      return;
    }
    handler_({kind, std::move(path)});
  }

  const int inotify_fd_;
  const int wake_fd_;
  const FileEventHandler handler_;
  std::map<int, std::filesystem::path> watches_;  // touched by the thread only, once started
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> start_inotify_watcher(const std::filesystem::path& root,
                                                           FileEventHandler handler) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return AppError::other(std::strerror(errno));
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const std::string reason = std::strerror(errno);
    ::close(inotify_fd);
    return AppError::other(reason);
  }
  auto watcher = std::make_unique<InotifyWatcher>(inotify_fd, wake_fd, std::move(handler));
  std::string error;
  // If the root cannot be watched, the watcher is destroyed without a thread; its destructor still
  // writes the eventfd and closes both descriptors.
  if (!watcher->watch_tree(root, error)) return AppError::other(error);
  watcher->start();
  return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace ombrix::platform::linux_impl
