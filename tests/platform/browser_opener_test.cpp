// The opener of a run without a desktop: a browser that cannot be started is told in French,
// with what to do, and the system's words only in the detail.
#include "platform/headless/browser_opener.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// Sets BROWSER (or unsets it) for the life of the object.
class ScopedBrowser {
 public:
  // The current BROWSER is saved before it is changed, so the destructor can put it back. A
  // nullopt value means BROWSER is unset for the object's life.
  explicit ScopedBrowser(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("BROWSER")) previous_ = old;
    if (value)
      ::setenv("BROWSER", value->c_str(), 1);
    else
      ::unsetenv("BROWSER");
  }
  // Restores the saved value. If BROWSER was unset at construction, it is unset again.
  ~ScopedBrowser() {
    if (previous_)
      ::setenv("BROWSER", previous_->c_str(), 1);
    else
      ::unsetenv("BROWSER");
  }
  // Copies are refused because each copy would restore BROWSER on its own destruction, undoing
  // changes made after it.
  ScopedBrowser(const ScopedBrowser&) = delete;
  ScopedBrowser& operator=(const ScopedBrowser&) = delete;

 private:
  // Empty when BROWSER was not set at construction.
  std::optional<std::string> previous_;
};

TEST(HeadlessBrowserOpener, ABrowserThatCannotRunIsToldInFrenchWithTheSystemsWordsInTheDetail) {
  testing::TempDir dir;
  // A shell script without the execute bit (mode 0644), so starting it fails with EACCES.
  const fs::path not_executable = dir / "navigateur";
  testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  const fs::path started = dir / "ouvert.txt";
  const fs::path recording = dir / "enregistre";
  // The recording script writes its first argument into ouvert.txt. The test can then read back
  // the URL the opener passed.
  testing::write_file(recording, "#!/bin/sh\nprintf '%s' \"$1\" > '" + started.string() + "'\n");
  ASSERT_EQ(::chmod(recording.c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::optional<std::string> browser;
    const char* message;  // empty: the browser starts
    const char* detail;   // part of the detail; empty when there is none
    const char* system_text;
  };
  // A path inside the temporary folder that is never created, so starting it fails with ENOENT.
  const std::string missing = (dir / "absent").string();
  const Case cases[] = {
      {"no BROWSER", std::nullopt,
       "Aucun navigateur n'est disponible sans affichage : définissez la variable BROWSER, ou "
       "ouvrez l'adresse vous-même.",
       "", ""},
      {"a program that does not exist", missing, "", "ENOENT (No such file or directory)",
       "No such file or directory"},
      {"a file that may not be run", not_executable.string(), "", "EACCES (Permission denied)",
       "Permission denied"},
      {"a browser that runs", recording.string(), "", "", ""},
  };
  // A fresh ScopedBrowser each pass sets BROWSER for that case only. Its destructor runs before
  // the next case starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedBrowser browser(c.browser);
    platform::headless::BrowserOpener opener;
    Status opened = opener.open_url("https://example.org/appareil");
    // Only "a browser that runs" has a BROWSER and an empty detail. It must succeed, and the test
    // waits for ouvert.txt because the script may write it after open_url has returned.
    if (c.browser && std::string(c.detail).empty()) {
      ASSERT_TRUE(opened) << opened.error().message();
      ASSERT_TRUE(testing::wait_for_path(started.string()));
      EXPECT_TRUE(testing::wait_until(
          [&] { return testing::read_file(started) == "https://example.org/appareil"; }));
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::Other);
    const std::string message = opened.error().message();
    // The "no BROWSER" case is checked on its exact sentence alone.
    if (c.message[0] != '\0') {
      EXPECT_EQ(message, c.message);
      continue;
    }
    EXPECT_EQ(message, "Le navigateur « " + *c.browser +
                           " » n'a pas pu être lancé : vérifiez la variable BROWSER, ou ouvrez "
                           "l'adresse vous-même.");
    // The system's words must stay out of the sentence. The detail must carry both the errno text
    // and "execvp " followed by the browser.
    EXPECT_EQ(message.find(c.system_text), std::string::npos);
    const std::string detail = opened.error().detail();
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    EXPECT_NE(detail.find("execvp " + *c.browser), std::string::npos) << detail;
  }
}

}  // namespace
}  // namespace ombrix
