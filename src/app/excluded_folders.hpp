// The drive folders the user leaves out of the mirror (the setting excludedFolders): how a path
// given by the user is put in its normal form and checked against the zone, and which of the
// stored ones a pass honours. Pure functions of their arguments: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "config/config.hpp"

namespace ombrix::app {

// The normal form of a folder to leave out of `zone`: doubled "/" collapsed, trailing "/"
// dropped. Refused (Other, a French sentence naming the path): a path that does not start with
// "/", holds a "." or ".." component, a NUL byte or text that is not UTF-8, the zone itself, and
// a path outside the zone.
Result<std::string> normal_excluded_folder(std::string_view zone, std::string_view path);

// The stored folders a pass leaves out: each in its normal form, those that are not strictly
// inside the zone dropped (a list written by hand, or kept from another zone), as are repeats
// and folders below another one of the list. Sorted. None without a zone.
std::vector<std::string> excluded_in_zone(const config::Settings& settings);

}  // namespace ombrix::app
