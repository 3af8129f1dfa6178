// Running the program under test as a child process, with its output captured.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ombrix::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

// Runs argv to completion (killed after the time-out), with extra environment variables.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60));
// The same with `input` on its standard input (at most a pipe's capacity, 64 KiB).
ProcessResult run_process_with_input(const std::vector<std::string>& argv, const std::string& input,
                                     const std::map<std::string, std::string>& env = {},
                                     std::chrono::seconds timeout = std::chrono::seconds(60));

// A child that runs in the background until stopped; its output goes to files.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_file,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // Sends SIGTERM and waits (up to a time-out, then SIGKILL); returns the exit code, -1 if killed.
  int terminate();
  bool running();

 private:
  int pid_ = -1;
  int exit_code_ = -1;
  bool reaped_ = false;
};

// The program of that name in PATH (executable), or an empty string when there is none.
std::string program_in_path(const std::string& name);

// The `ombrix` executable of this build.
std::string ombrix_executable();

// The control socket of an instance for the configuration folder of XDG_CONFIG_HOME (this
// process's, or the one given), in this process's runtime folder.
std::string control_socket(const std::string& config_home = {});

// `ombrix call NAME ARGS` in a process of its own: the JSON answer. A call that fails or answers
// anything but JSON fails the test.
nlohmann::json call(const std::string& name, const nlohmann::json& args);

// Checks the condition every 50 ms until it holds (true) or the time-out passes (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds timeout = std::chrono::seconds(30));

// Waits until the file exists, up to the time-out.
bool wait_for_path(const std::string& path,
                   std::chrono::seconds timeout = std::chrono::seconds(20));

}  // namespace ombrix::testing
