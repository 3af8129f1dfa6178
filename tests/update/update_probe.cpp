// A stand-in for an installed Ombrix in the restart test: it writes "VERSION|arg|arg…" to the
// file named by its first argument, installs the release offered by OMBRIX_UPDATE_ENDPOINT
// (signed for OMBRIX_UPDATE_PUBKEY), then restarts the way the application does, by executing
// the program the updater names with the same arguments; when that fails it exits with 6, as the
// application exits with a failure.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "update/updater.hpp"

int main(int argc, char** argv) {
  using namespace ombrix::update;
  if (argc < 2) return 2;
  {
    std::ofstream report(argv[1], std::ios::app);
    report << std::getenv("OMBRIX_PROBE_VERSION");
    for (int i = 1; i < argc; ++i) report << '|' << argv[i];
    report << '\n';
  }
  UpdaterSettings settings = build_settings();
  settings.endpoint = std::getenv("OMBRIX_UPDATE_ENDPOINT");
  settings.public_key = std::getenv("OMBRIX_UPDATE_PUBKEY");
  settings.current_version = std::getenv("OMBRIX_PROBE_VERSION");
  auto offer = check_for_update(settings);
  if (!offer || !offer->has_value()) {
    std::cerr << "no offer" << std::endl;
    return 3;
  }
  if (auto installed = install_update(settings, **offer, [](const InstallEvent&) {}); !installed) {
    std::cerr << installed.error().message() << std::endl;
    return 4;
  }
  const auto failure = restart_into_current(settings.layout, running_executable(),
                                            std::vector<std::string>(argv, argv + argc));
  std::cerr << failure.message() << std::endl;
  return 6;
}
