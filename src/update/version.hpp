// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-", build metadata after
// "+") and their precedence order, for deciding whether a release is newer than this program.
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
};

// Parses "1.2.3", "1.2.3-beta.2", "1.2.3+build.5" (a leading "v" is accepted). Nothing for any
// other text: missing parts, leading zeros in numbers, empty identifiers.
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers first, then a pre-release ranks below the release of the same numbers;
// pre-release identifiers compare numerically when both are numbers, a number below a word,
// words by ASCII order, and a shorter list below a longer one that it starts. Build metadata
// plays no part. Negative, zero or positive like strcmp.
int compare_versions(const Version& a, const Version& b);

}  // namespace ombrix::update
