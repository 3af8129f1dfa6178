// The duration of `ombrix pause`: "30m", "2h", "1h30", "1j" (or "1d"), or a bare number of
// minutes. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::cli {

// Minutes from 1 to 10080 (a week); nothing when the text is not a duration or is out of range.
// Units: m or min (minutes), h (hours, "1h30" adds minutes), j or d (days); no unit: minutes.
std::optional<int> parse_pause_duration(std::string_view text);

// How long is left, for people: "45 s", "25 min", "3 h 10 min", "2 j 4 h".
std::string remaining_text(std::int64_t seconds);

}  // namespace ombrix::cli
