#include "platform/headless/browser_opener.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ombrix::platform::headless {
namespace {

// The program could not be started: a sentence that says what to do, the system's text for the
// detail.
AppError spawn_failed(const std::string& program, const char* step, int error) {
  return AppError::other("Le navigateur « " + program +
                         " » n'a pas pu être lancé : vérifiez la variable BROWSER, ou ouvrez "
                         "l'adresse vous-même.")
      .with_detail(std::string(step) + " " + program + " : " + errno_detail(error));
}

}  // namespace

Status spawn_with_argument(const std::string& program, const std::string& argument) {
  std::string program_copy = program;
  std::string argument_copy = argument;
  char* argv[] = {program_copy.data(), argument_copy.data(), nullptr};
  // The exec's failure comes back through a close-on-exec pipe: end of file means it started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_failed(program, "pipe2", errno);
  // Double fork: the intermediate process exits at once, so no child is left to reap.
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return spawn_failed(program, "fork", error);
  }
  if (child == 0) {
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      ::execvp(argv[0], argv);
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  int exec_error = 0;
  const ssize_t got = ::read(report[0], &exec_error, sizeof exec_error);
  ::close(report[0]);
  if (got == sizeof exec_error) return spawn_failed(program, "execvp", exec_error);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return spawn_failed(program, "fork", EAGAIN);
  return ok();
}

Status BrowserOpener::open_url(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  if (browser == nullptr || browser[0] == '\0')
    return AppError::other(
        "Aucun navigateur n'est disponible sans affichage : définissez la variable BROWSER, ou "
        "ouvrez l'adresse vous-même.");
  return spawn_with_argument(browser, url);
}

Status BrowserOpener::open_path(const std::filesystem::path& path) {
  return AppError::other("Aucun affichage pour ouvrir « " + path.string() +
                         " » : ouvrez-le depuis votre gestionnaire de fichiers.");
}

}  // namespace ombrix::platform::headless
