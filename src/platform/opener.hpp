// Opens things outside the program: a URL in the browser, a folder in the file manager, a file
// with its default application. Safe from any thread; returns the system's reason on failure.
#pragma once

#include <filesystem>
#include <string>

#include "base/app_error.hpp"

namespace ombrix::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Failures are Other errors whose text is the system's reason alone (callers add the context).
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

}  // namespace ombrix::platform
