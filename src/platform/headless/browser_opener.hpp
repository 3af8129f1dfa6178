// Opening without a desktop: a URL goes to the program named by the BROWSER environment variable
// (run directly with the URL as its one argument, no shell); files and folders cannot be shown.
#pragma once

#include "platform/opener.hpp"

namespace ombrix::platform::headless {

class BrowserOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
  Status open_path(const std::filesystem::path& path) override;
};

// Starts `program argument` without waiting for it (looked up on PATH, no shell); fails when the
// program cannot be run.
Status spawn_with_argument(const std::string& program, const std::string& argument);

}  // namespace ombrix::platform::headless
