// The one table from an HTTP status to an error kind, shared by the drive and web API clients,
// and the standard reason phrases used in log lines and messages.
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace ombrix::webdav {

// No error for 100 to 299; otherwise the error the status stands for. Only the number decides:
// the body of an error answer is never read. Redirects (300 to 399) are errors too, since the
// HTTP client never follows them.
std::optional<AppError> status_kind(std::uint16_t status);

// The standard reason phrase of a status ("Multi-Status" for 207), empty for a number that has
// none.
std::string_view reason_phrase(std::uint16_t status);

// The status as log lines and messages show it: "207 Multi-Status", or the bare number when it
// has no standard phrase.
std::string status_text(std::uint16_t status);

}  // namespace ombrix::webdav
