#include "application/entry.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "application/application.hpp"
#include "application/instance.hpp"
#include "base/log.hpp"
#include "cli/entry.hpp"
#include "platform/folders.hpp"
#include "platform/headless/file_secret_store.hpp"

namespace ombrix {
namespace {

// Where device tokens go: the platform's store unless the user chose the token files with
// --secret-store=file (or OMBRIX_SECRET_STORE=file). Never chosen on the user's behalf.
Status choose_secret_store(std::vector<std::string>& args, PlatformFactory& factory) {
  std::string choice;
  if (const char* env = std::getenv("OMBRIX_SECRET_STORE")) choice = env;
  constexpr std::string_view kOption = "--secret-store=";
  while (!args.empty() && args[0].rfind(kOption, 0) == 0) {
    choice = args[0].substr(kOption.size());
    args.erase(args.begin());
  }
  if (choice.empty() || choice == "secret-service") return ok();
  if (choice != "file") {
    return AppError::other("magasin de jetons inconnu : " + choice + " (file ou secret-service)");
  }
  factory.make_secret_store = []() -> std::unique_ptr<platform::SecretStore> {
    // Without a configuration folder the set-up step fails before any token is read.
    std::filesystem::path folder;
    if (auto config = platform::config_dir()) folder = platform::headless::token_folder_in(*config);
    log::warning(log::kLib,
                 "les jetons sont gardés dans des fichiers ({}), pas dans le trousseau système",
                 folder.string());
    auto store = std::make_unique<platform::headless::FileSecretStore>(folder);
    for (const auto& leftover : store->remove_leftovers())
      log::info(log::kLib, "copie temporaire de jeton laissée par un arrêt brutal supprimée : {}",
                leftover.string());
    return store;
  };
  return ok();
}

}  // namespace

int main_entry(int argc, char** argv, PlatformFactory& factory,
               std::vector<std::string> restart_arguments) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (restart_arguments.empty()) restart_arguments.assign(argv, argv + argc);
  if (auto chosen = choose_secret_store(args, factory); !chosen) {
    std::cerr << "ombrix : " << chosen.error().message() << std::endl;
    return cli::kExitRefused;
  }
  if (args.empty()) {
    // With a display, the window and the tray (when this build has them); otherwise headless.
    return run_instance(factory, factory.has_display() ? RunMode::Desktop : RunMode::Headless,
                        std::move(restart_arguments));
  }
  if (args.size() == 1 && args[0] == "--headless")
    return run_instance(factory, RunMode::Headless, std::move(restart_arguments));
  return cli::run_command(args,
                          [&factory](const std::string& name, const commands::Json& call_args) {
                            return call_in_process(factory, name, call_args);
                          });
}

}  // namespace ombrix
