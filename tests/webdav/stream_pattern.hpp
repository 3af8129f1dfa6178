// A large file whose bytes are a pure function of their offset, for streaming checks: it can be
// written and verified piece by piece without ever holding it whole. Header-only; used by the
// streaming test and the transfer benchmark.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::testing {

// The byte at an offset of the pattern.
inline char pattern_byte(std::uint64_t offset) {
  const std::uint64_t word = (offset / 8) * 0x9E3779B97F4A7C15ull;
  return static_cast<char>(word >> ((offset % 8) * 8));
}

// Writes `size` bytes of the pattern to a file, 1 MiB at a time. False when writing fails.
inline bool write_pattern_file(const std::filesystem::path& file, std::uint64_t size) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<char> block(1 << 20);
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    for (std::size_t i = 0; i < n; ++i) block[i] = pattern_byte(done + i);
    ok = std::fwrite(block.data(), 1, n, out) == n;
    done += n;
  }
  return std::fclose(out) == 0 && ok;
}

// Checks received chunks against the pattern as they arrive.
class PatternChecker {
 public:
  void take(std::string_view chunk) {
    for (const char c : chunk) {
      if (c != pattern_byte(offset_) && !mismatch_) mismatch_ = offset_;
      ++offset_;
    }
  }
  std::uint64_t size() const { return offset_; }
  bool intact() const { return !mismatch_.has_value(); }

 private:
  std::uint64_t offset_ = 0;
  std::optional<std::uint64_t> mismatch_;
};

// The process's peak resident set size so far, in bytes.
inline std::uint64_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // ru_maxrss is in KiB on Linux
}

}  // namespace ombrix::testing
