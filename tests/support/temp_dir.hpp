// A temporary folder for one test, removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace ombrix::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its folders.
void write_file(const std::filesystem::path& file, const std::string& bytes);
// Reads a whole file; an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& file);
// Reads the NAME=VALUE lines a development script writes for the tests (a value may be in single
// quotes); other lines are skipped.
std::map<std::string, std::string> read_assignments(const std::filesystem::path& file);

}  // namespace ombrix::testing
