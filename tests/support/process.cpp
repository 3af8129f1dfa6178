/*
 * Runs child programs for tests. run_process_with_input forks, wires three pipes to the child's
 * standard streams and execs argv[0] as a path, not searched in PATH. It then polls stdout and
 * stderr until both close or the time-out passes, killing the child in the latter case.
 * BackgroundProcess forks a child that writes to a file; running and terminate share reaped_ and
 * exit_code_, so the child is waited for only once. The remaining helpers find programs and the
 * control socket, call the ombrix executable for a JSON answer, and poll a condition or a path
 * until a deadline.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/control_socket.hpp"

namespace ombrix::testing {
namespace {

// Takes non-const strings because execv wants char*; the pointers stay valid only while args lives
// unchanged, and the final nullptr ends the list as execv requires.
std::vector<char*> as_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& arg : args) out.push_back(arg.data());
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child before exec, so it changes only the child's environment; an empty value
// unsets the variable, e.g. {"HOME", ""} removes HOME rather than setting it to "".
void apply_env(const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) {
    if (value.empty())
      ::unsetenv(key.c_str());
    else
      ::setenv(key.c_str(), value.c_str(), 1);
  }
}

// A normal exit gives its code (0 to 255); any other end, such as death by a signal, gives -1.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          std::chrono::seconds timeout) {
  // With empty input the child's stdin is closed at once, so it reads end of file.
  return run_process_with_input(argv, {}, env, timeout);
}

ProcessResult run_process_with_input(const std::vector<std::string>& argv, const std::string& input,
                                     const std::map<std::string, std::string>& env,
                                     std::chrono::seconds timeout) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  ProcessResult result;
  // O_CLOEXEC keeps the parent's pipe ends out of the child after exec, while the dup2 copies on
  // 0, 1 and 2 stay open; if a pipe cannot be made, the default result (exit_code -1, no output)
  // is returned.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0)
    return result;
  // A mutable copy for as_argv, made before fork so the child uses it directly.
  std::vector<std::string> args = argv;
  const pid_t pid = ::fork();
  // Child branch: when execv fails, _exit(127) leaves without running the parent's destructors or
  // exit handlers.
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::dup2(in_pipe[0], 0);
    apply_env(env);
    auto raw = as_argv(args);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  // The input fits in the pipe: written at once, then end of file.
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  // Reads until both output pipes have closed or the deadline passes; poll waits at most 100 ms,
  // so the deadline is checked again even while the child is silent.
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, so a closed pipe still leads to a read that returns 0; a finished
      // entry holds fd -1.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // End of file or a read error closes that stream and lowers open_count.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // Closes whatever is still open after a time-out.
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  // A pipe still open means the deadline passed: the child is killed so the blocking waitpid below
  // returns.
  if (open_count > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A time-out gives -1, even when the child ended on its own.
  result.exit_code = open_count > 0 ? -1 : decode_status(status);
  return result;
}

// In the child, stdout and stderr both go to the output file (created 0600, truncated) and stdin
// reads /dev/null; the parent only keeps pid_.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& output_file,
                                     const std::map<std::string, std::string>& env) {
  std::vector<std::string> args = argv;
  // A failed fork leaves pid_ at -1, which running and terminate treat as no process.
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    apply_env(env);
    auto raw = as_argv(args);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
}

// Stops and reaps the child unless it was already reaped.
BackgroundProcess::~BackgroundProcess() { terminate(); }

// A non-blocking waitpid reaps the child once it has ended and stores its status; after that
// reaped_ makes every call return false without waiting again.
bool BackgroundProcess::running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    exit_code_ = decode_status(status);
    return false;
  }
  return true;
}

// SIGTERM first, then running() every 20 ms; after 20 s, SIGKILL and a blocking waitpid, with -1
// as the code. Later calls return the stored code.
int BackgroundProcess::terminate() {
  if (pid_ <= 0 || reaped_) return exit_code_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      exit_code_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_code_;
}

// Uses this process's XDG_CONFIG_HOME unless a folder is given, and XDG_RUNTIME_DIR; each is
// joined with the app's folder name and handed to cli::control_socket_path.
std::string control_socket(const std::string& config_home) {
  const std::string config =
      config_home.empty() ? std::string(std::getenv("XDG_CONFIG_HOME")) : config_home;
  const std::filesystem::path runtime = std::string(std::getenv("XDG_RUNTIME_DIR"));
  return cli::control_socket_path(runtime / "com.ombrix.desktop",
                                  std::filesystem::path(config) / "com.ombrix.desktop")
      .string();
}

// Returns the first folder/name in PATH that is executable; "/usr/bin:/bin" is searched when PATH
// is unset.
std::string program_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // "<=" lets the last segment run even without a trailing ':'. Example "/a::/b": segments "/a",
  // "" and "/b", and the empty one is skipped by end > start; after the last, start is size + 1
  // and the loop ends.
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::filesystem::path candidate =
        std::filesystem::path(folders.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// OMBRIX_BINARY_DIR is fixed at compile time.
std::string ombrix_executable() { return std::string(OMBRIX_BINARY_DIR) + "/ombrix"; }

nlohmann::json call(const std::string& name, const nlohmann::json& args) {
  auto result = run_process({ombrix_executable(), "call", name, args.dump()});
  // A non-zero exit records a failure with stderr, but the test goes on and the output is still
  // parsed.
  EXPECT_EQ(result.exit_code, 0) << name << ": " << result.err;
  // Parsing without exceptions: invalid JSON yields a discarded value, which is reported and still
  // returned.
  auto answer = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << result.out;
  return answer;
}

// The condition is tested before the deadline, so one already true returns at once without
// sleeping.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool wait_for_path(const std::string& path, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // With the error_code form a stat error counts as not existing instead of throwing.
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ombrix::testing
