// Lets GoogleTest print an AppError by its diagnostic form in failure messages.
#pragma once

#include <ostream>

#include "base/app_error.hpp"

namespace ombrix {

inline void PrintTo(const AppError& error, std::ostream* out) { *out << error.diagnostic(); }

}  // namespace ombrix
