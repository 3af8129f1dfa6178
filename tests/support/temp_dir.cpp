/*
 * Creates a unique folder under OMBRIX_TEST_ROOT or /tmp and removes it with its contents on
 * destruction; file helpers read and write whole files, and read_assignments parses NAME=VALUE
 * lines on top of read_file.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ombrix::testing {

TempDir::TempDir() {
  const char* base = std::getenv("OMBRIX_TEST_ROOT");
  // mkdtemp replaces the six X characters in place, so pattern becomes the new folder's path.
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/t.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> read_assignments(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    // Only quotes enclosing the whole value are removed: NAME='a b' gives "a b", NAME='x stays as
    // it is. Text after the first '=' is kept, so A=b=c gives "b=c"; a repeated name keeps its
    // last value.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    values[line.substr(0, equals)] = value;
  }
  return values;
}

}  // namespace ombrix::testing
