/*
 * Parses semantic version text into Version and orders two versions by precedence. parse_version
 * strips a leading "v", checks and then drops build metadata after "+", splits the pre-release off
 * at the first "-", and requires exactly three dot-separated numbers. compare_versions compares
 * those numbers first, then the pre-release identifiers through compare_identifiers.
 */
#include "update/version.hpp"

#include <charconv>

namespace ombrix::update {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Rejects empty text and leading zeros ("01"). A number beyond the uint64 range makes from_chars
// fail, so it yields nothing instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool allowed =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!allowed) return false;
  }
  // A numeric identifier has no leading zero.
  return !(all_digits(text) && text.size() > 1 && text.front() == '0');
}

// Always yields at least one part: empty text gives one empty part, and "1..2" gives an empty
// middle part, which the callers' checks reject. On the last part, end is npos and substr takes
// the rest.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Identifiers reach here without leading zeros, so a longer number is the larger one. "9" against
// "10" returns -1 on length alone, and equal lengths compare digit by digit, even past the uint64
// range.
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_number != b_number) return a_number ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order == 0 ? 0 : 1);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      // Build metadata is checked but never stored. Digits with leading zeros such as "001" pass
      // through all_digits, while an empty part, as in "1.2.3+", fails both checks.
      if (!valid_identifier(part) && !all_digits(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first "-" splits, so later hyphens belong to identifiers: "1.2.3-rc-1" has the single
  // identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  Version version;
  const auto major = parse_number(numbers[0]);
  const auto minor = parse_number(numbers[1]);
  const auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (has_pre) {
    for (auto part : split(pre, '.')) {
      if (!valid_identifier(part)) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
  }
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release ranks above one with it, so 1.0.0 against 1.0.0-rc.1 returns
  // 1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (int order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0)
      return order;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace ombrix::update
