// The `ombrix` program with a display: it opens its window, and a second launch for the same
// configuration asks the first to show its window and exits 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace ombrix {
namespace {

using testing::BackgroundProcess;
using testing::ombrix_executable;
using testing::run_process;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The toplevel window of class com.ombrix.desktop (GDK's hidden leader window carries the title
// too), mapped and viewable.
bool window_viewable() {
  auto tree = run_process({"/usr/bin/xwininfo", "-root", "-tree"});
  const auto at = tree.out.find("(\"com.ombrix.desktop\" \"Ombrix\")");
  if (tree.exit_code != 0 || at == std::string::npos) return false;
  const auto line_start = tree.out.rfind('\n', at) + 1;
  const auto id_start = tree.out.find("0x", line_start);
  const std::string id = tree.out.substr(id_start, tree.out.find(' ', id_start) - id_start);
  auto info = run_process({"/usr/bin/xwininfo", "-id", id});
  return info.exit_code == 0 && info.out.find("IsViewable") != std::string::npos;
}

template <class F>
bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polling another process: nothing to wait on but its output.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(DesktopProcess, ASecondLaunchShowsTheFirstWindowAndExits) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string output = root + "/first.out";
  const std::string log = root + "/state/com.ombrix.desktop/logs/ombrix.log";
  BackgroundProcess first({ombrix_executable()}, output);
  ASSERT_TRUE(wait_until([&] { return window_viewable(); })) << read_file(output);

  auto second = run_process({ombrix_executable()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("Ombrix tourne déjà"), std::string::npos) << second.err;
  EXPECT_TRUE(wait_until([&] {
    return read_file(log).find("demande d'affichage de la fenêtre") != std::string::npos;
  })) << read_file(log);
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(window_viewable());
  EXPECT_EQ(first.terminate(), 0);
}

}  // namespace
}  // namespace ombrix
