// Local copies of drive files for the file commands: the media type of a name, the copy already
// in the mirrored folder, fetching a drive file into a local file (streamed, chunk by chunk), and
// reading the beginning of a text file. Stateless functions, safe from any thread; each call owns
// the file it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "config/config.hpp"
#include "text/unicode.hpp"
#include "webdav/client.hpp"

namespace ombrix::commands {

// Largest remote file that preview_file fetches: 25 MiB.
inline constexpr std::uint64_t kPreviewMaxBytes = 26'214'400;
// Characters of a text preview.
inline constexpr std::size_t kPreviewMaxChars = 40'000;

enum class Media { None, Pdf, Image, Text };

// The text after the last "/" of a drive path (the whole path without one; empty after a final
// "/").
std::string_view drive_file_name(std::string_view path);
// By the extension (after the last ".", ASCII case ignored): pdf; png, jpg, jpeg, gif, webp,
// bmp, svg, avif; txt, md, csv, log, json, xml, yaml, yml. Anything else, or no ".", is None.
Media media_of(std::string_view file_name);

// The copy of a drive path in the mirrored folder: when the settings have a sync root and a zone,
// the path lies below the zone (the zone followed by "/", so "/Familles/x" is not in "/Famille"),
// has no "." or ".." piece, and the sync root joined with the rest names an existing regular file.
std::optional<std::filesystem::path> local_copy(const config::Settings& settings,
                                                std::string_view path);

// A file name taken from a drive path may become one local file in a chosen folder only when it
// is one plain component: not empty, not "." or "..", no NUL byte (it has no "/" by
// construction). Otherwise Other "Chemin de fichier invalide : {path}".
Status check_local_name(std::string_view name, std::string_view path);

// "{stem} ({n}){extension}", the extension being the text from the last "." when that "." is not
// the first character ("rapport (2).pdf", "archive.tar (1).gz", ".bashrc (1)").
std::string numbered_name(std::string_view name, unsigned n);

enum class Existing {
  Replace,  // an existing file is emptied and written again (cache files)
  Keep,     // an existing name is never written: "name (1).ext", "name (2).ext", ... instead
};

// GET of the drive path into `target` (its parent folders created when missing). The file is
// created only once the server has answered with success, and written chunk by chunk as the body
// arrives. Returns the path written (with Existing::Keep, possibly a numbered name). Errors: the
// drive's; Other "création de {folder} : {}"; Other "écriture de {file} : {}"; Network when the
// body breaks off. A failed fetch leaves what was written.
Result<std::filesystem::path> fetch_into(const webdav::WebDavClient& client,
                                         std::string_view drive_path,
                                         const std::filesystem::path& target, Existing existing);

// The first kPreviewMaxChars characters of a local file, reading at most 4 * kPreviewMaxChars + 4
// bytes (enough to know whether more follow). Nothing when the bytes read are not UTF-8. Error:
// Other "lecture de {} : {}".
Result<std::optional<text::CharPrefix>> read_text_preview(const std::filesystem::path& file);

}  // namespace ombrix::commands
