// Whole-file reads and full writes on POSIX descriptors, retrying interrupted calls, and the
// system text of an errno value. Stateless, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::files {

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Writes every byte to the descriptor; 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// The system's text for an errno value ("No such file or directory"), untranslated, as messages
// such as "lecture de {} : {}" carry it.
std::string errno_text(int error);

}  // namespace ombrix::files
