/*
 * Moves a file to the trash through g_file_trash and maps the outcome onto Result<bool>: true when
 * trashed, false when the file system has no trash support, and an Other error naming the path and
 * GIO's message otherwise.
 */
#include "platform/linux/gio_trash.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <string>

namespace ombrix::platform::linux_impl {
namespace {

class GioTrash final : public Trash {
 public:
  Result<bool> move_to_trash(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (trashed) return true;
    const bool unsupported = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    // The message is copied into a string before the error is freed.
    const std::string reason = error != nullptr ? error->message : "raison inconnue";
    if (error != nullptr) g_error_free(error);
    if (unsupported) return false;
    return AppError::other(fmt::format("mise à la corbeille de {} : {}", path.string(), reason));
  }
};

}  // namespace

std::unique_ptr<Trash> make_gio_trash() { return std::make_unique<GioTrash>(); }

}  // namespace ombrix::platform::linux_impl
