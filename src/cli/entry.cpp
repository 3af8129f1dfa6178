#include "cli/entry.hpp"

#include <cstdio>
#include <string_view>

#include "build_config.hpp"

namespace ombrix::cli {

int main_entry(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("ombrix %s\n", build::kVersion);
    return 0;
  }
  return 2;
}

}  // namespace ombrix::cli
