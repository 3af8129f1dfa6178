// The fixture of the end-to-end suites that start on the dashboard: the page fixture, then the
// program paired and set up on a new folder, its first pass done. Test thread only.
#pragma once

#include <filesystem>
#include <string>

#include "support/page_fixture.hpp"

namespace ombrix::testing {

class DashboardFixture : public PageFixture {
 protected:
  // The page fixture, and `zone_`: the vault's writable zone, which set-up chooses.
  void SetUp() override;

  // Points the program at the drive `webdav_url` (the vault's own by default), starts it, pairs
  // it and sets it up on `folder_`, up to the dashboard with its first pass ended up to date.
  // Fatal failures end the test.
  void open_dashboard(const std::string& webdav_url = {});

  // What the script answers when it is a string, "" otherwise.
  std::string text(const std::string& script);
  // Clicks, as the user would, the first element this selector finds.
  void click_selector(const std::string& selector);

  std::string zone_;
  std::filesystem::path folder_;
};

}  // namespace ombrix::testing
