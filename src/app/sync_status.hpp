// The sync status shown by the page ("sync:status"), the summary of a pass, and the failure and
// conflict notifications. Plain values and pure functions: AppState keeps the stored SyncStatus
// and the AlertState, each behind its own mutex, and calls these with a copy or, for after_pass,
// with the alert state under that mutex. Nothing here locks or blocks.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "platform/events.hpp"
#include "platform/notifier.hpp"
#include "sync/pass_summary.hpp"

namespace ombrix::app {

enum class Phase { Disabled, Idle, Syncing, Error };
// "disabled", "idle", "syncing", "error".
std::string_view to_string(Phase phase);

// Why syncing is paused: the user asked, or the connection is metered (the setting
// pauseOnMetered). Written "user" or "metered".
enum class PauseReason { User, Metered };
std::string_view to_string(PauseReason reason);

// A pause under way: no pass starts until it ends; local changes are still recorded.
struct Pause {
  // When it ends by itself, milliseconds since the epoch; none: until resumed (or, for a metered
  // pause, until the connection is no longer metered).
  std::optional<std::int64_t> until_ms;
  PauseReason reason = PauseReason::User;

  bool operator==(const Pause&) const = default;
};

// {"until": ms | null, "reason": "user" | "metered"}.
nlohmann::ordered_json to_json(const Pause& pause);

// The message of a status while paused, and of sync_now's refusal.
inline constexpr const char* kPausedText = "Synchronisation en pause";

using sync::FailedItem;
using sync::PassSummary;

// {"path", "message", "detail", "at"}, the detail null when empty.
nlohmann::ordered_json to_json(const FailedItem& item);

// The initial value (disabled, no message, never synced) is what start-up stores and what a space
// activation or a disconnection resets to.
struct SyncStatus {
  Phase phase = Phase::Disabled;
  std::optional<std::string> message;
  std::optional<std::int64_t> last_sync;  // seconds since the epoch of the last successful pass
  // The technical detail of a failed pass (AppError::detail); none otherwise.
  std::optional<std::string> detail = {};
  // The items the last completed pass could not sync; kept while the next pass runs or fails as
  // a whole, since those items were not tried again.
  std::vector<FailedItem> failed_items = {};
  // The error code of a pass that failed as a whole ("unauthorized", "wrong_owner", …), so the
  // window can offer the way out ("Reconnecter" for a refused token); none otherwise.
  std::optional<std::string> code = std::nullopt;
  // The drive folders left out of the mirror (not synchronised), as the passes honour them.
  std::vector<std::string> excluded_folders = {};
  // The pause under way; none while syncing runs as usual. AppState fills it in from its pause
  // state whenever the status is read, whatever the stored record says.
  std::optional<Pause> paused = std::nullopt;

  bool operator==(const SyncStatus&) const = default;
};

// {"phase", "message", "lastSync", "detail", "failedItems", "code", "excludedFolders", "paused"},
// absent values as null.
nlohmann::ordered_json to_json(const SyncStatus& status);

// A pass that failed as a whole is tried again by the scheduler at least this often; the status
// says so.
inline constexpr int kRetryAfterSeconds = 60;

// What keeps a pass that ran to its end from being a success: held deletions. Nothing otherwise
// (items that failed make a success with warnings).
std::optional<std::string> problem_text(const PassSummary& summary);

// "2 fichiers reçus · 3 fichiers envoyés · 1 conflit", or "À jour" when nothing counted; then,
// when items failed, " · 1 fichier en échec" or " · N fichiers en échec".
std::string summary_line(const PassSummary& summary);

// "1 fichier en échec", "N fichiers en échec".
std::string failed_count_text(std::size_t count);

// The statuses the driver stores, each keeping the last sync time of `previous` unless the pass
// succeeded: "disabled" (not connected or not configured), "syncing" (a pass starts), and the
// outcome of a pass ("idle" with its summary line, its failed items and `now`; or "error" with the
// error's message and detail, "Nouvel essai dans 60 s." added when the drive could not be
// reached; or "error" with problem_text for a pass that held deletions back).
SyncStatus disabled_status(const SyncStatus& previous);
SyncStatus syncing_status(const SyncStatus& previous);
SyncStatus finished_status(const SyncStatus& previous, const Result<PassSummary>& result,
                           std::int64_t now);
// The status a pause begins with: a status that was "syncing" (the pass was stopped for the
// pause) or "idle" becomes "idle" with kPausedText, keeping the last sync time, the failed
// items and the folders left out; "error" and "disabled" stay as they are, still true while
// paused. syncing_status keeps the same three.
SyncStatus paused_status(const SyncStatus& previous);
// The status a pause ends with: the one paused_status stored loses kPausedText (no pass has
// told anything since), everything else is kept; any other status is returned as it is.
SyncStatus resumed_status(SyncStatus previous);

// Sends the status as "sync:status". A failure to send is ignored.
void publish_status(platform::EventSink& events, const SyncStatus& status);

// When the current run of failed passes began, and whether the user was told about it.
struct AlertState {
  std::optional<std::int64_t> failing_since;
  bool failure_notified = false;

  bool operator==(const AlertState&) const = default;
};

// A failure is notified once per run of failures, once it has lasted this long (at once when the
// token was refused).
inline constexpr std::int64_t kFailureNoticeDelaySeconds = 300;

struct Notification {
  std::string title;
  std::string body;

  bool operator==(const Notification&) const = default;
};

// Updates the alert state with the outcome of a pass ended at `now` and returns the notifications
// to show, in order. A failure is told once it has lasted kFailureNoticeDelaySeconds, at once when
// it needs the user (a refused token, a folder that is not the mirror we know); a newly held set
// of deletions is told at once, by one notification. The caller holds the alert-state lock around
// this call.
std::vector<Notification> after_pass(AlertState& alert, const Result<PassSummary>& result,
                                     std::int64_t now);

// Shows the notifications in order when `enabled` (the setting `notifications`), none otherwise.
// A notification that cannot be shown is ignored.
void show_notifications(platform::Notifier& notifier, bool enabled,
                        const std::vector<Notification>& notifications);

}  // namespace ombrix::app
