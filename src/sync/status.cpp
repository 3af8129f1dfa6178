/*
 * Builds the sync status shown to the user and the notifications that follow each pass. The
 * disabled, syncing and finished builders carry the previous last_sync forward, except after a
 * successful pass, and publish_status sends the result out as JSON. after_pass keeps an AlertState
 * across passes: one failure notice per run of failures, a recovery notice when a success follows
 * such a notice, and conflict notices. Failures to emit an event or show a notification are only
 * logged at debug level, so the caller never sees them.
 */
#include "sync/status.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "sync/events.hpp"

namespace ombrix::sync {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kReconnectText =
    "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.";

struct SummaryRow {
  std::uint64_t count;
  const char* singular;
  const char* plural;
};

}  // namespace

std::string_view to_string(Phase phase) {
  switch (phase) {
    case Phase::Disabled:
      return "disabled";
    case Phase::Idle:
      return "idle";
    case Phase::Syncing:
      return "syncing";
    case Phase::Error:
      return "error";
  }
  // Reached only by a value outside the four listed phases, which then reads as disabled.
  return "disabled";
}

Json to_json(const SyncStatus& status) {
  Json json = Json::object();
  json["phase"] = to_string(status.phase);
  json["message"] = status.message ? Json(*status.message) : Json(nullptr);
  json["lastSync"] = status.last_sync ? Json(*status.last_sync) : Json(nullptr);
  return json;
}

// Rows with a zero count are skipped and the others are joined with " · ". For example, 2
// downloads and 1 conflict give "2 fichiers reçus · 1 conflit", and a pass with nothing to count
// gives "À jour". Local and remote removals are added into one row.
std::string summary_line(const PassSummary& summary) {
  const SummaryRow rows[] = {
      {summary.downloaded, "fichier reçu", "fichiers reçus"},
      {summary.uploaded, "fichier envoyé", "fichiers envoyés"},
      {summary.moved, "fichier renommé", "fichiers renommés"},
      {summary.removed_local + summary.removed_remote, "suppression", "suppressions"},
      {summary.conflicts.size(), "conflit", "conflits"},
      {summary.locked, "fichier en cours d'analyse", "fichiers en cours d'analyse"},
  };
  std::string line;
  for (const auto& row : rows) {
    if (row.count == 0) continue;
    if (!line.empty()) line += " · ";
    line += fmt::format("{} {}", row.count, row.count == 1 ? row.singular : row.plural);
  }
  return line.empty() ? "À jour" : line;
}

SyncStatus disabled_status(const SyncStatus& previous) {
  return SyncStatus{Phase::Disabled, std::nullopt, previous.last_sync};
}

SyncStatus syncing_status(const SyncStatus& previous) {
  return SyncStatus{Phase::Syncing, std::nullopt, previous.last_sync};
}

SyncStatus finished_status(const SyncStatus& previous, const Result<PassSummary>& result,
                           std::int64_t now) {
  // Only a success moves last_sync to now; a failure keeps the previous time and shows the error's
  // message.
  if (result) return SyncStatus{Phase::Idle, summary_line(*result), now};
  return SyncStatus{Phase::Error, result.error().message(), previous.last_sync};
}

void publish_status(platform::EventSink& events, const SyncStatus& status) {
  try {
    events.emit(kStatusEvent, to_json(status));
  } catch (...) {
    log::debug(log::kSync, "événement {} non envoyé", kStatusEvent);
  }
}

std::vector<Notification> after_pass(AlertState& alert, const Result<PassSummary>& result,
                                     std::int64_t now) {
  std::vector<Notification> notifications;
  if (!result) {
    const AppError& error = result.error();
    // Set by the first failure of a run and kept by later failures, so the delay below counts from
    // the start of the run; a success clears it.
    if (!alert.failing_since) alert.failing_since = now;
    const bool refused_token = error.kind() == ErrorKind::Unauthorized;
    // A refused token is announced at once, since no later pass can succeed without reconnecting.
    // Other errors wait until the run has lasted kFailureNoticeDelaySeconds. failure_notified
    // limits this to one notice per run.
    if (!alert.failure_notified &&
        (refused_token || now - *alert.failing_since >= kFailureNoticeDelaySeconds)) {
      alert.failure_notified = true;
      const std::string text = refused_token ? std::string(kReconnectText) : error.message();
      notifications.push_back(
          {"La synchronisation ne passe plus",
           fmt::format("{}\nVos fichiers restent sur cette machine ; rien n'est perdu.", text)});
    }
    return notifications;
  }

  // The recovery notice is sent only when a failure notice was shown, so a short run of failures
  // passes silently.
  if (alert.failure_notified) {
    alert.failure_notified = false;
    notifications.push_back({"La synchronisation a repris", "Le drive est de nouveau à jour."});
  }
  alert.failing_since.reset();
  const auto& conflicts = result->conflicts;
  // A single conflict names its file; several conflicts give only their count.
  if (conflicts.size() == 1) {
    notifications.push_back(
        {"Conflit — rien n'a été perdu",
         fmt::format("Ce fichier a changé des deux côtés. Votre version est à côté, sous « {} ».",
                     conflicts.front())});
  } else if (conflicts.size() > 1) {
    notifications.push_back(
        {fmt::format("{} conflits — rien n'a été perdu", conflicts.size()),
         "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées "
         "« (conflit …) »."});
  }
  return notifications;
}

void show_notifications(platform::Notifier& notifier, bool enabled,
                        const std::vector<Notification>& notifications) {
  // When disabled, the notifications are dropped rather than kept for later, while the alert state
  // has already been updated by after_pass.
  if (!enabled) return;
  for (const auto& notification : notifications) {
    try {
      notifier.notify(notification.title, notification.body);
    } catch (...) {
      log::debug(log::kSync, "notification non affichée : {}", notification.title);
    }
  }
}

}  // namespace ombrix::sync
