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

// A free name beside a damaged file to keep it under: "<file>.broken-20261215T084800Z" (UTC), with
// "-2", "-3"... when that name is taken.
std::filesystem::path broken_name_for(const std::filesystem::path& file);

}  // namespace ombrix::files
