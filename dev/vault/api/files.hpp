// File writes of the vault's server: whole-file replacement by rename, so that Apache and the
// tests never read a half-written htpasswd, key or hook file. Stateless; safe from any thread as
// long as two threads do not write the same path at once (the callers serialise their writes).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace ombrix::vault {

using Status = tl::expected<void, std::string>;

// The error side of a result, from any text.
inline tl::unexpected<std::string> failure(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

// Who may read a written file besides its owner.
enum class Readers {
  Owner,   // mode 0600
  Server,  // mode 0640, group of the web server's user (www-data) when running as root
};

// Writes the bytes to a temporary file beside `path`, then renames it over `path`.
Status write_atomically(const std::filesystem::path& path, std::string_view bytes, Readers readers);
// Creates a folder (not its parents) with mode 0750 and the web server's group when root.
Status make_server_folder(const std::filesystem::path& path);
// Reads a whole file; an error when it cannot be opened.
tl::expected<std::string, std::string> read_whole(const std::filesystem::path& path);

}  // namespace ombrix::vault
