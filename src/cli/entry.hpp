// The program's entry: parses the command line and runs the chosen mode (desktop, headless,
// call, events).
#pragma once

namespace ombrix::cli {

int main_entry(int argc, char** argv);

}  // namespace ombrix::cli
