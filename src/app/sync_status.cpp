/*
 * Turns the outcome of sync passes into the status record shown by the page and into desktop
 * notifications. The *_status functions each build the next SyncStatus from the stored one,
 * choosing which fields carry over. to_json flattens a status into the event that publish_status
 * sends. after_pass reads and updates an AlertState across passes, so a run of failures is told
 * once and its end is told once; show_notifications then displays what it returned.
 */
#include "app/sync_status.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "sync/events.hpp"

namespace ombrix::app {
namespace {

using Json = nlohmann::ordered_json;

// after_pass uses this in place of the error's own message when the token is refused.
constexpr const char* kReconnectText =
    "Le coffre a refusé le jeton de cet ordinateur : cliquez « Reconnecter » dans Ombrix pour "
    "l'autoriser de nouveau. Sans jeton valide, rien de ce que vous enregistrez ne part.";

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
  return "disabled";
}

std::string_view to_string(PauseReason reason) {
  switch (reason) {
    case PauseReason::User:
      return "user";
    case PauseReason::Metered:
      return "metered";
  }
  return "user";
}

Json to_json(const Pause& pause) {
  Json json = Json::object();
  json["until"] = pause.until_ms ? Json(*pause.until_ms) : Json(nullptr);
  json["reason"] = to_string(pause.reason);
  return json;
}

Json to_json(const FailedItem& item) {
  Json json = Json::object();
  json["path"] = item.path;
  json["message"] = item.message;
  json["detail"] = item.detail.empty() ? Json(nullptr) : Json(item.detail);
  json["at"] = item.at_ms;
  return json;
}

Json to_json(const SyncStatus& status) {
  Json json = Json::object();
  json["phase"] = to_string(status.phase);
  json["message"] = status.message ? Json(*status.message) : Json(nullptr);
  json["lastSync"] = status.last_sync ? Json(*status.last_sync) : Json(nullptr);
  json["detail"] = status.detail ? Json(*status.detail) : Json(nullptr);
  Json items = Json::array();
  for (const FailedItem& item : status.failed_items) items.push_back(to_json(item));
  json["failedItems"] = std::move(items);
  json["code"] = status.code ? Json(*status.code) : Json(nullptr);
  json["excludedFolders"] = status.excluded_folders;
  json["paused"] = status.paused ? to_json(*status.paused) : Json(nullptr);
  return json;
}

std::string failed_count_text(std::size_t count) {
  return fmt::format("{} {}", count, count == 1 ? "fichier en échec" : "fichiers en échec");
}

std::string summary_line(const PassSummary& summary) {
  // Rows are listed in display order, with local and remote removals summed into one row. With 2
  // downloads, 3 uploads and 1 conflict, the line is "2 fichiers reçus · 3 fichiers envoyés · 1
  // conflit".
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
  // "À jour" stands for no counted change, and failures are appended after it: one failure alone
  // gives "À jour · 1 fichier en échec".
  if (line.empty()) line = "À jour";
  if (!summary.failures.empty()) line += " · " + failed_count_text(summary.failures.size());
  return line;
}

SyncStatus disabled_status(const SyncStatus& previous) {
  // Only last_sync survives; failed items, detail, code, excluded folders and pause fall back to
  // their defaults.
  return SyncStatus{Phase::Disabled, std::nullopt, previous.last_sync};
}

SyncStatus syncing_status(const SyncStatus& previous) {
  // Detail, code and pause are cleared. Failed items and excluded folders carry over while the
  // pass runs.
  return SyncStatus{.phase = Phase::Syncing,
                    .message = std::nullopt,
                    .last_sync = previous.last_sync,
                    .failed_items = previous.failed_items,
                    .excluded_folders = previous.excluded_folders};
}

SyncStatus paused_status(const SyncStatus& previous) {
  // An error or disabled status is returned unchanged, so its message survives the pause.
  if (previous.phase != Phase::Syncing && previous.phase != Phase::Idle) return previous;
  return SyncStatus{.phase = Phase::Idle,
                    .message = kPausedText,
                    .last_sync = previous.last_sync,
                    .failed_items = previous.failed_items,
                    .excluded_folders = previous.excluded_folders};
}

SyncStatus resumed_status(SyncStatus previous) {
  // Only the exact message paused_status set is removed. An idle status with a summary line, or
  // any other phase, comes back untouched.
  if (previous.phase == Phase::Idle && previous.message == kPausedText) previous.message.reset();
  return previous;
}

std::optional<std::string> problem_text(const PassSummary& summary) {
  std::vector<std::string> parts;
  // Each non-zero count of held deletions becomes one sentence. For example, held_remote 2 gives
  // "2 suppressions retenues dans le coffre — rien n'a été supprimé. …"; remote comes before
  // local, and the sentences are joined by newlines.
  const auto held = [&parts](std::uint64_t count, const char* where) {
    if (count == 0) return;
    parts.push_back(
        fmt::format("{} {} {} — rien n'a été supprimé. Ouvrez Ombrix pour confirmer ou restaurer.",
                    count, count == 1 ? "suppression retenue" : "suppressions retenues", where));
  };
  held(summary.held_remote, "dans le coffre");
  held(summary.held_local, "sur cet ordinateur");
  if (parts.empty()) return std::nullopt;
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) text += "\n" + parts[i];
  return text;
}

SyncStatus finished_status(const SyncStatus& previous, const Result<PassSummary>& result,
                           std::int64_t now) {
  if (result) {
    // Held deletions make the pass an error even though it ran to its end. last_sync stays at the
    // previous value, and the pass's failures become the failed items.
    if (std::optional<std::string> problem = problem_text(*result)) {
      return SyncStatus{Phase::Error, std::move(problem), previous.last_sync, std::nullopt,
                        result->failures};
    }
    // Only a clean or warnings-only pass moves last_sync to now.
    return SyncStatus{Phase::Idle, summary_line(*result), now, std::nullopt, result->failures};
  }
  const AppError& error = result.error();
  std::string message = error.message();
  if (error.kind() == ErrorKind::Network)
    message += fmt::format(" Nouvel essai dans {} s.", kRetryAfterSeconds);
  const std::string detail = error.detail();
  // A whole-pass failure keeps the previous failed items and the last sync time, adds the error's
  // code, and sets detail only when the error has one.
  return SyncStatus{
      Phase::Error,          std::move(message),
      previous.last_sync,    detail.empty() ? std::nullopt : std::optional<std::string>(detail),
      previous.failed_items, std::string(error.code())};
}

void publish_status(platform::EventSink& events, const SyncStatus& status) {
  // Building the JSON is inside the try too, so an exception from either step is logged at debug
  // level and dropped.
  try {
    events.emit(sync::kStatusEvent, to_json(status));
  } catch (...) {
    log::debug(log::kSync, "événement {} non envoyé", sync::kStatusEvent);
  }
}

namespace {

void add_conflict_notifications(const std::vector<std::string>& conflicts,
                                std::vector<Notification>& notifications) {
  // No conflicts adds nothing. One conflict names the renamed copy; several give only the count.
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
}

}  // namespace

std::vector<Notification> after_pass(AlertState& alert, const Result<PassSummary>& result,
                                     std::int64_t now) {
  std::vector<Notification> notifications;
  // A pass that went to its end holding deletions back is a failure all the same; one that went
  // past failed items is a success with warnings, shown by the status.
  std::optional<std::string> failure_text;
  bool urgent = false;
  if (!result) {
    const AppError& error = result.error();
    const bool refused_token = error.kind() == ErrorKind::Unauthorized;
    failure_text = refused_token ? std::string(kReconnectText) : error.message();
    // Neither goes away by waiting: the user must reconnect, or say which folder is the mirror.
    urgent = refused_token || error.kind() == ErrorKind::WrongOwner;
  } else {
    failure_text = problem_text(*result);
  }

  if (!failure_text) {
    // A clean pass ends the run of failures. The recovery notice is sent only when the failure
    // itself had been notified.
    if (alert.failure_notified) {
      alert.failure_notified = false;
      notifications.push_back({"La synchronisation a repris", "Le coffre est de nouveau à jour."});
    }
    alert.failing_since.reset();
  } else {
    // failing_since is set by the first failing pass of a run only. With failures at now 1000 and
    // 1200, nothing is told; a third at 1300 reaches 300 seconds and is told, once, until a clean
    // pass clears the flag.
    if (!alert.failing_since) alert.failing_since = now;
    // A newly held set is told on every pass that reports one, even when the run was already
    // notified.
    if (result && result->held_new) {
      // One notice per held set, at once: it waits for the user's choice.
      notifications.push_back({"Suppressions retenues — rien n'a été supprimé", *failure_text});
      alert.failure_notified = true;
    } else if (!alert.failure_notified &&
               (urgent || now - *alert.failing_since >= kFailureNoticeDelaySeconds)) {
      alert.failure_notified = true;
      notifications.push_back(
          {"La synchronisation ne passe plus",
           fmt::format("{}\nVos fichiers restent sur cette machine ; rien n'est perdu.",
                       *failure_text)});
    }
  }
  // Conflicts are told after any failure or recovery notice, and only when the pass returned a
  // summary.
  if (result) add_conflict_notifications(result->conflicts, notifications);
  return notifications;
}

void show_notifications(platform::Notifier& notifier, bool enabled,
                        const std::vector<Notification>& notifications) {
  if (!enabled) return;
  for (const auto& notification : notifications) {
    try {
      // Each notification has its own try, so one that throws does not stop the rest.
      notifier.notify(notification.title, notification.body);
    } catch (...) {
      log::debug(log::kSync, "notification non affichée : {}", notification.title);
    }
  }
}

}  // namespace ombrix::app
