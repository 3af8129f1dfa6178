// The program's entry: reads the command line, chooses where device tokens go, and runs the mode
// it asks for: an instance (desktop or headless) or one of the command line's one-off commands.
// The platform services come from the caller (main.cpp), so tests can give fakes.
#pragma once

#include <string>
#include <vector>

#include "application/application.hpp"

namespace ombrix {

// `restart_arguments` are what a restart runs the program again with: the whole command line as
// it was given, options the caller took out of argv (`--automation`) included; argv when empty.
int main_entry(int argc, char** argv, PlatformFactory& factory,
               std::vector<std::string> restart_arguments = {});

}  // namespace ombrix
