/*
 * Implements `ombrix conflicts`: run_conflicts refuses any argument, loads the settings, asks
 * sync::find_conflict_copies for the copies under the configured root and zone, and prints
 * render_conflicts' text to standard output. Every failure goes to standard error with its exit
 * code.
 */
#include "cli/conflicts_command.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iostream>

#include "cli/status_view.hpp"
#include "config/config.hpp"

namespace ombrix::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitCommandError = 1;
constexpr int kExitRefused = 2;

std::string local_date(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // A time the system cannot convert shows as "?" instead of a date.
  if (::localtime_r(&time, &local) == nullptr) return "?";
  char text[32];
  // The length strftime returns is used because it is 0 when the text does not fit the 32 bytes;
  // this format needs 16 characters.
  const std::size_t length = std::strftime(text, sizeof text, "%d/%m/%Y %Hh%M", &local);
  return std::string(text, length);
}

}  // namespace

std::string render_conflicts(const std::vector<sync::ConflictCopy>& copies) {
  if (copies.empty()) return "Aucune copie de conflit.\n";
  // One copy takes the singular wording; zero was answered above, so any other count is plural.
  std::string out = copies.size() == 1 ? std::string("1 copie de conflit :\n")
                                       : fmt::format("{} copies de conflit :\n", copies.size());
  for (const sync::ConflictCopy& copy : copies) {
    out += "  " + copy.path + "\n";
    out += fmt::format("      original : {} · poste : {} · {} · {}\n", copy.original_path,
                       copy.device, local_date(copy.time), byte_size(copy.size));
  }
  out +=
      "Pour régler un conflit : ombrix call resolve_conflict '{\"path\": \"…\", \"keep\": "
      "\"copy\"}' (ou \"original\", ou \"both\" avec \"name\": \"nouveau nom\").\n";
  return out;
}

int run_conflicts(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "ombrix conflicts : argument inconnu : " << args[0] << std::endl;
    return kExitRefused;
  }
  const config::Settings settings = config::load();
  // Both the root and the zone are needed to find the copies; a missing one exits with 1.
  if (!settings.sync_root || !settings.sync_zone) {
    std::cerr << "ombrix conflicts : aucun dossier synchronisé (choisissez la zone et le dossier)"
              << std::endl;
    return kExitCommandError;
  }
  Result<std::vector<sync::ConflictCopy>> copies =
      sync::find_conflict_copies(*settings.sync_root, *settings.sync_zone);
  if (!copies) {
    std::cerr << "ombrix conflicts : " << copies.error().message() << std::endl;
    return kExitCommandError;
  }
  std::cout << render_conflicts(*copies) << std::flush;
  return kExitOk;
}

}  // namespace ombrix::cli
