// The program's entry: parses the command line and runs the chosen mode (desktop, headless,
// call, events). The platform services come from the caller (main.cpp), so tests can give fakes.
#pragma once

namespace ombrix {
struct PlatformFactory;
}

namespace ombrix::cli {

int main_entry(int argc, char** argv, PlatformFactory& factory);

}  // namespace ombrix::cli
