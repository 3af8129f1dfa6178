// A scripted drive with one zone, "/Zone", holding a few files, some of whose downloads send
// their first bytes and then nothing, the connection left open: a pass stays in progress (or
// stalls) on them. For tests of progress, stalls, cancellation and signals in the middle of a
// download. Started in the constructor, stopped in the destructor; answers on its own thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webdav/script_server.hpp"

namespace ombrix::testing {

class StallingDrive {
 public:
  enum class Stall {
    Never,   // every download is whole
    First,   // the first download stops after a few bytes, later ones are whole
    Always,  // every download stops after a few bytes
  };
  struct File {
    std::string name;  // in "/Zone"
    std::string content;
    Stall stall = Stall::Never;
  };

  explicit StallingDrive(std::vector<File> files);
  std::string url() const { return server_->url(); }
  // The downloads of this file asked for so far.
  int gets(const std::string& name) const;

 private:
  std::string answer(const RecordedRequest& request);

  std::vector<File> files_;
  std::map<std::string, std::atomic<int>> gets_;  // by name, made before the server starts
  std::unique_ptr<ScriptServer> server_;          // last: it stops before the members it uses go
};

}  // namespace ombrix::testing
