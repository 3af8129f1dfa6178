// The program's entry: parses the command line and runs the chosen mode (desktop, headless,
// call, events). The platform services come from the caller (main.cpp), so tests can give fakes.
#pragma once

#include <string>
#include <vector>

namespace ombrix {
struct PlatformFactory;
}

namespace ombrix::cli {

// `restart_arguments` are what a restart runs the program again with: the whole command line as
// it was given, options the caller took out of argv (`--automation`) included; argv when empty.
int main_entry(int argc, char** argv, PlatformFactory& factory,
               std::vector<std::string> restart_arguments = {});

}  // namespace ombrix::cli
