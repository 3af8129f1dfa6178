/*
 * Turns a typed pause duration into minutes, and a remaining time in seconds into a short French
 * phrase. The parser reads the text as runs of digits, each followed by an optional unit. It sums
 * them and refuses anything out of range as soon as it appears.
 */
#include "cli/pause_duration.hpp"

#include <fmt/format.h>

#include <cctype>

#include "app/pause.hpp"

namespace ombrix::cli {

std::optional<int> parse_pause_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t at = 0;
  bool after_hours = false;  // "1h30": a bare number after hours counts minutes
  while (at < text.size()) {
    std::int64_t number = 0;
    const std::size_t digits_at = at;
    // Each digit is checked against the maximum at once, so a long number is refused before it can
    // overflow. The unsigned char cast keeps isdigit defined for bytes above 127.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
      number = number * 10 + (text[at] - '0');
      if (number > app::kMaxPauseMinutes) return std::nullopt;
      ++at;
    }
    if (at == digits_at) return std::nullopt;
    std::size_t unit_at = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) == 0) ++at;
    const std::string_view unit = text.substr(unit_at, at - unit_at);
    std::int64_t minutes_per = 0;
    // A number without a unit counts as minutes only at the very start or right after hours: "90"
    // is 90 and "1h30" is 60 + 30 = 90, while "2m30" is refused.
    if (unit == "m" || unit == "min" || (unit.empty() && (after_hours || digits_at == 0))) {
      minutes_per = 1;
    } else if (unit == "h") {
      minutes_per = 60;
    } else if (unit == "j" || unit == "d") {
      minutes_per = 24 * 60;
    } else {
      return std::nullopt;
    }
    // A bare number ends the text.
    if (unit.empty() && at < text.size()) return std::nullopt;
    after_hours = unit == "h";
    total += number * minutes_per;
    if (total > app::kMaxPauseMinutes) return std::nullopt;
  }
  // A total of zero, as in "0" or "0h", is refused.
  if (total < 1) return std::nullopt;
  return static_cast<int>(total);
}

std::string remaining_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{} s", seconds);
  // Minutes are rounded up, so 61 s reads "2 min" and 3600 s reads "1 h".
  const std::int64_t minutes = (seconds + 59) / 60;
  if (minutes < 60) return fmt::format("{} min", minutes);
  if (minutes < 24 * 60) {
    const std::int64_t rest = minutes % 60;
    return rest == 0 ? fmt::format("{} h", minutes / 60)
                     : fmt::format("{} h {} min", minutes / 60, rest);
  }
  // From a day on, leftover minutes are dropped: 1500 minutes make 25 hours, which reads "1 j 1
  // h".
  const std::int64_t hours = minutes / 60;
  const std::int64_t rest = hours % 24;
  return rest == 0 ? fmt::format("{} j", hours / 24) : fmt::format("{} j {} h", hours / 24, rest);
}

}  // namespace ombrix::cli
