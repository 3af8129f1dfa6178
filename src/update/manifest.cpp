/*
 * Turns the release manifest's JSON text into the ReleaseEntry of one platform target, reporting
 * each refusal as a Protocol error whose sentence says what was wrong.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "update/version.hpp"

namespace ombrix::update {
namespace {

AppError unreadable(std::string_view why) {
  return AppError::protocol(fmt::format("Le manifeste de mise à jour est illisible : {}.", why));
}

}  // namespace

Result<ReleaseEntry> parse_manifest(std::string_view text, std::string_view target) {
  // The cap is checked on the raw text, so an oversized body is refused before any parsing.
  if (text.size() > kMaxManifestBytes) return unreadable("plus de 1 Mio");
  // Parsing with exceptions disabled yields a discarded value on malformed text instead of
  // throwing; the next line checks for it.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return unreadable("objet JSON attendu");
  const auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return unreadable("« version » manquante");
  ReleaseEntry entry;
  entry.version = version->get<std::string>();
  if (!parse_version(entry.version))
    return unreadable(fmt::format("version « {} » invalide", entry.version));
  // Notes and pub_date are optional: a missing key or a non-string value leaves the field empty
  // rather than failing.
  if (const auto notes = json.find("notes"); notes != json.end() && notes->is_string())
    entry.notes = notes->get<std::string>();
  if (const auto date = json.find("pub_date"); date != json.end() && date->is_string())
    entry.pub_date = date->get<std::string>();
  const auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object())
    return unreadable("« platforms » manquant");
  // Only the requested target's entry is read, so a malformed entry for another platform does not
  // fail the parse.
  const auto platform = platforms->find(std::string(target));
  if (platform == platforms->end() || !platform->is_object())
    return unreadable(fmt::format("aucune version pour {}", target));
  const auto url = platform->find("url");
  const auto signature = platform->find("signature");
  if (url == platform->end() || !url->is_string() || signature == platform->end() ||
      !signature->is_string()) {
    return unreadable(fmt::format("entrée {} sans « url » ou « signature »", target));
  }
  entry.url = url->get<std::string>();
  entry.signature = signature->get<std::string>();
  return entry;
}

}  // namespace ombrix::update
