/*
 * Tests how the result of a sync pass becomes the status shown in the window and the desktop
 * notifications raised after each pass. SyncStatus values come from syncing_status, paused_status,
 * resumed_status, disabled_status and finished_status, and to_json serialises them with a fixed
 * member order and explicit nulls. AlertHarness replays the driver's after-pass step over a clock
 * the test moves: each result goes through after_pass, which updates the AlertState carried
 * between passes and returns the notifications that show_notifications hands to a
 * RecordingNotifier. The last tests check that activity, progress and status records leave through
 * an EventSink as named page events, and that a sink that throws does not disturb the pass.
 */
#include "app/sync_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sync/events.hpp"

namespace ombrix::app {
namespace {

// The pass's own records (events, progress, activity) next to the status they feed.
using namespace ::ombrix::sync;

// Closing sentence of a failure notification body, after the error's own text; failing() appends
// it with its leading newline, so every expected failure body below depends on this exact text.
constexpr const char* kKeptLine = "\nVos fichiers restent sur cette machine ; rien n'est perdu.";

// A notifier that records what it was asked to show.
class RecordingNotifier final : public platform::Notifier {
 public:
  // Records each call in the order it came, so a test can compare the whole sequence, or use its
  // size to prove that nothing new was shown.
  void notify(const std::string& title, const std::string& body) override {
    shown.push_back({title, body});
  }
  // Tests compare this whole, check its size, or read back() for the latest notification.
  std::vector<Notification> shown;
};

// What the driver does after each pass, over a clock the test moves.
class AlertHarness {
 public:
  // Each call passes the clock value, and the tests choose the spacing: in the first Alerts test,
  // failures at 1000, 1100 and 1299 stay silent and the one at 1300 notifies, so the wait is 300
  // from the first failure of a run.
  void fail_at(std::int64_t now, AppError error) { finish(now, std::move(error)); }
  // The default summary is an empty pass, which summary_line renders as "À jour".
  void succeed_at(std::int64_t now, PassSummary summary = {}) { finish(now, std::move(summary)); }

  // Carried from pass to pass. As the tests build it, its first member is the time of the run's
  // first failure and its second is failure_notified; a success puts it back to the default.
  AlertState alert;
  // Passed on to show_notifications only. When it is false, after_pass still advances the alert,
  // so a failure passed over while notifications were off is not shown once they are on again.
  bool notifications_on = true;
  RecordingNotifier notifier;

 private:
  // Same order as the driver: after_pass updates alert and returns what to tell; only then does
  // show_notifications decide whether to show it.
  void finish(std::int64_t now, Result<PassSummary> result) {
    show_notifications(notifier, notifications_on, after_pass(alert, result, now));
  }
};

// Expected failure notification: the fixed title, then the error's message followed by kKeptLine.
Notification failing(const std::string& text) {
  return {"La synchronisation ne passe plus", text + kKeptLine};
}
// Expected when a success ends a run whose failure was notified.
const Notification kRecovered{"La synchronisation a repris", "Le coffre est de nouveau à jour."};

// The tests pin the exact serialised text, so the member order (phase, message, lastSync, detail,
// failedItems, code, excludedFolders, paused) and a null for each absent optional are part of what
// the window reads.
TEST(SyncStatus, JsonFormKeepsOrderAndNulls) {
  EXPECT_EQ(to_json(SyncStatus{}).dump(),
            R"({"phase":"disabled","message":null,"lastSync":null,"detail":null,"failedItems":[],)"
            R"("code":null,"excludedFolders":[],"paused":null})");
  EXPECT_EQ(to_json(SyncStatus{Phase::Idle, "À jour", 1700000000}).dump(),
            R"({"phase":"idle","message":"À jour","lastSync":1700000000,"detail":null,)"
            R"("failedItems":[],"code":null,"excludedFolders":[],"paused":null})");
  EXPECT_EQ(
      to_json(SyncStatus{.phase = Phase::Error,
                         .message = "Le coffre est injoignable.",
                         .last_sync = 5,
                         .detail = "refused",
                         .code = "network"})
          .dump(),
      R"({"phase":"error","message":"Le coffre est injoignable.","lastSync":5,)"
      R"("detail":"refused","failedItems":[],"code":"network","excludedFolders":[],"paused":null})");
  // Same lowercase name that appears as the JSON phase.
  EXPECT_EQ(to_string(Phase::Error), "error");
  // A pause, timed or until resumed, in each of its reasons.
  SyncStatus paused{Phase::Idle, "Synchronisation en pause", 5};
  // A timed pause writes its end as a number; the Metered pause below has no end and writes until
  // as null.
  paused.paused = Pause{1'700'000'000'000, PauseReason::User};
  EXPECT_EQ(to_json(paused)["paused"].dump(), R"({"until":1700000000000,"reason":"user"})");
  paused.paused = Pause{std::nullopt, PauseReason::Metered};
  EXPECT_EQ(to_json(paused)["paused"].dump(), R"({"until":null,"reason":"metered"})");
}

// paused_status turns an Idle or Syncing status into Idle with the pause message, keeping
// last_sync, failed items and excluded folders; an Error status and the default Disabled status
// come back unchanged, so a pause does not hide a failure.
TEST(SyncStatus, APauseKeepsWhatIsStillTrue) {
  const FailedItem item{"/Famille/a.txt", "refusé", "", 1};
  const SyncStatus syncing{Phase::Syncing, std::nullopt, 1000, std::nullopt, {item}};
  EXPECT_EQ(paused_status(syncing),
            (SyncStatus{Phase::Idle, "Synchronisation en pause", 1000, std::nullopt, {item}}));
  EXPECT_EQ(paused_status(SyncStatus{Phase::Idle, "À jour", 5}),
            (SyncStatus{Phase::Idle, "Synchronisation en pause", 5}));
  const SyncStatus failed{
      .phase = Phase::Error, .message = "Identifiants refusés", .last_sync = 3, .code = "x"};
  EXPECT_EQ(paused_status(failed), failed);
  EXPECT_EQ(paused_status(SyncStatus{}), SyncStatus{});
  // The folders left out are still left out, while paused as while a pass runs.
  const SyncStatus left_out{
      .phase = Phase::Idle, .message = "À jour", .last_sync = 5, .excluded_folders = {"/F/V"}};
  EXPECT_EQ(paused_status(left_out).excluded_folders, std::vector<std::string>{"/F/V"});
  EXPECT_EQ(syncing_status(left_out).excluded_folders, std::vector<std::string>{"/F/V"});
  EXPECT_EQ(syncing_status(paused_status(left_out)).excluded_folders,
            std::vector<std::string>{"/F/V"});
}

// resumed_status drops the message of an Idle status that carries the pause message and leaves
// every other status as it was, including an Error whose message happens to be the pause text.
TEST(SyncStatus, TheEndOfAPauseDropsOnlyItsOwnMessage) {
  const FailedItem item{"/Famille/a.txt", "refusé", "", 1};
  const SyncStatus left_out{.phase = Phase::Idle,
                            .message = "À jour",
                            .last_sync = 5,
                            .failed_items = {item},
                            .excluded_folders = {"/F/V"}};
  // Resuming keeps phase, last_sync, failed items and exclusions; the message goes, because the
  // pause message replaced "À jour" and the earlier text is not kept.
  SyncStatus expected = left_out;
  expected.message = std::nullopt;
  EXPECT_EQ(resumed_status(paused_status(left_out)), expected);
  // What a pause left as it was, and what a pass stored since, stays.
  const SyncStatus failed{
      .phase = Phase::Error, .message = "Identifiants refusés", .last_sync = 3, .code = "x"};
  const SyncStatus kept[] = {left_out, failed, SyncStatus{},
                             SyncStatus{Phase::Syncing, std::nullopt, 7},
                             SyncStatus{Phase::Error, "Synchronisation en pause", 2}};
  for (const SyncStatus& status : kept) {
    // None of these is a paused Idle status, so resuming must return each one untouched.
    EXPECT_EQ(resumed_status(status), status) << to_json(status).dump();
    // Paused, then resumed: a status the pause replaced tells nothing until the next pass.
    const bool replaced = status.phase == Phase::Idle || status.phase == Phase::Syncing;
    EXPECT_EQ(resumed_status(paused_status(status)).message,
              replaced ? std::nullopt : status.message)
        << to_json(status).dump();
  }
}

// Only an Ok result moves last_sync to now. syncing_status and disabled_status keep the old time
// and clear the message, and a failed pass keeps the previous last_sync, which stays null when
// there was none.
TEST(SyncStatus, OnlyASuccessfulPassMovesTheLastSyncTime) {
  const SyncStatus before{Phase::Idle, "1 fichier reçu", 1000};
  EXPECT_EQ(syncing_status(before), (SyncStatus{Phase::Syncing, std::nullopt, 1000}));
  EXPECT_EQ(disabled_status(before), (SyncStatus{Phase::Disabled, std::nullopt, 1000}));
  // Worked example: previous last_sync 1000, an empty successful pass at 2000 gives Idle, "À
  // jour", last_sync 2000.
  EXPECT_EQ(finished_status(before, Result<PassSummary>(PassSummary{}), 2000),
            (SyncStatus{Phase::Idle, "À jour", 2000}));
  // The status message comes from the error, the detail is "HTTP 500", the code is "http", and
  // last_sync stays at 1000.
  EXPECT_EQ(
      finished_status(before, Result<PassSummary>(AppError::http(500)), 2000),
      (SyncStatus{
          .phase = Phase::Error,
          .message = "Le coffre a rencontré une erreur (500) : réessayez dans quelques minutes.",
          .last_sync = 1000,
          .detail = "HTTP 500",
          .code = "http"}));
  // The drive out of reach: the sentence says when the next try comes; the library's text is
  // the detail.
  EXPECT_EQ(
      finished_status(before,
                      Result<PassSummary>(AppError::network("Couldn't connect to server")
                                              .with_detail("PROPFIND http://h/Famille/")),
                      2000),
      (SyncStatus{
          .phase = Phase::Error,
          .message = "Le coffre est injoignable : vérifiez la connexion. Nouvel essai dans 60 s.",
          .last_sync = 1000,
          .detail = "Couldn't connect to server — PROPFIND http://h/Famille/",
          .code = "network"}));
  // Starting from the default status, a failure leaves last_sync null, and the status carries no
  // detail.
  EXPECT_EQ(finished_status(SyncStatus{}, Result<PassSummary>(AppError::not_found()), 2000),
            (SyncStatus{.phase = Phase::Error,
                        .message = "Introuvable.",
                        .last_sync = std::nullopt,
                        .code = "not_found"}));
  // The code lets the window offer the way out of a refused token.
  const SyncStatus refused =
      finished_status(before, Result<PassSummary>(AppError::unauthorized()), 2000);
  // The code is available both on the struct and in the JSON the window receives.
  EXPECT_EQ(refused.code, "unauthorized");
  EXPECT_EQ(to_json(refused)["code"], "unauthorized");
  // A pass that ran to its end past held deletions carries no code.
  PassSummary held;
  // Held deletions make the status an Error (see the held-deletions test), yet the pass completed,
  // so no error code is set.
  held.held_remote = 30;
  EXPECT_EQ(finished_status(before, held, 2000).code, std::nullopt);
}

// summary_line joins the non-zero counts with " · " in a fixed order: received, sent, renamed,
// deletions, conflicts, files being analysed. It uses the singular for 1 and the plural otherwise,
// and an empty summary gives "À jour".
TEST(SyncStatus, SummaryLine) {
  struct Case {
    const char* name;
    PassSummary summary;
    const char* line;
  };
  // Summary fields in aggregate order: conflict names (their count is the conflicts), downloaded,
  // uploaded, renamed, two removal counts that add up to the deletions, then locked files.
  const Case cases[] = {
      {"nothing to do", {}, "À jour"},
      {"example of the dashboard",
       {{"a (conflit x).txt"}, 2, 3, 0, 0, 0, 0},
       "2 fichiers reçus · 3 fichiers envoyés · 1 conflit"},
      {"singulars",
       {{"c"}, 1, 1, 1, 1, 0, 1},
       "1 fichier reçu · 1 fichier envoyé · 1 fichier renommé · 1 suppression · 1 conflit · "
       "1 fichier en cours d'analyse"},
      {"plurals",
       {{"c1", "c2"}, 2, 2, 2, 0, 2, 2},
       "2 fichiers reçus · 2 fichiers envoyés · 2 fichiers renommés · 2 suppressions · "
       "2 conflits · 2 fichiers en cours d'analyse"},
      {"local and remote removals add up", {{}, 0, 0, 0, 1, 1, 0}, "2 suppressions"},
      {"only locked", {{}, 0, 0, 0, 0, 0, 12}, "12 fichiers en cours d'analyse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary_line(c.summary), c.line);
  }
}

// A run of failures is notified once, 300 after its first failure, and its end is notified once as
// a recovery.
TEST(Alerts, LastingFailureIsNotifiedOnceThenRecovery) {
  AlertHarness h;
  const AppError down = AppError::network("Could not resolve host");
  h.fail_at(1000, down);
  h.fail_at(1100, down);
  h.fail_at(1299, down);
  EXPECT_TRUE(h.notifier.shown.empty());
  // The run start stays at the first failure, 1000; later failures do not move it, and nothing has
  // been told yet.
  EXPECT_EQ(h.alert, (AlertState{1000, false}));

  h.fail_at(1300, down);
  h.fail_at(1400, down);
  h.fail_at(5000, down);
  EXPECT_EQ(h.notifier.shown, std::vector<Notification>{
                                  failing("Le coffre est injoignable : vérifiez la connexion.")});
  // Notifying at 1300 set failure_notified but kept the start at 1000, so the failures at 1400 and
  // 5000 add nothing.
  EXPECT_EQ(h.alert, (AlertState{1000, true}));

  h.succeed_at(5060);
  EXPECT_EQ(h.notifier.shown.back(), kRecovered);
  // Only the recovery was added, and the success put the alert back to its default.
  EXPECT_EQ(h.notifier.shown.size(), 2u);
  EXPECT_EQ(h.alert, AlertState{});

  h.succeed_at(5120);
  // With no run to end, a second success tells nothing.
  EXPECT_EQ(h.notifier.shown.size(), 2u);
}

// A refused token is told on its first failure, with no wait, and only once in its run.
TEST(Alerts, RefusedTokenIsNotifiedAtOnce) {
  AlertHarness h;
  h.fail_at(1000, AppError::unauthorized());
  ASSERT_EQ(h.notifier.shown.size(), 1u);
  EXPECT_EQ(h.notifier.shown[0].title, "La synchronisation ne passe plus");
  EXPECT_EQ(h.notifier.shown[0].body,
            "Le coffre a refusé le jeton de cet ordinateur : cliquez « Reconnecter » dans Ombrix "
            "pour l'autoriser de nouveau. Sans jeton valide, rien de ce que vous enregistrez ne "
            "part.\n"
            "Vos fichiers restent sur cette machine ; rien n'est perdu.");
  h.fail_at(1060, AppError::unauthorized());
  EXPECT_EQ(h.notifier.shown.size(), 1u);

  // A refused token in the middle of a network outage is told at once as well.
  AlertHarness later;
  later.fail_at(0, AppError::network("x"));
  later.fail_at(60, AppError::unauthorized());
  ASSERT_EQ(later.notifier.shown.size(), 1u);
  EXPECT_EQ(later.alert, (AlertState{0, true}));
}

// A success clears the run, so the wait counts again from the next failure rather than from the
// first one ever seen.
TEST(Alerts, ShortFailuresStartTheWaitAgain) {
  AlertHarness h;
  h.fail_at(0, AppError::locked());
  h.fail_at(200, AppError::locked());
  h.succeed_at(250);
  EXPECT_EQ(h.alert, AlertState{});
  h.fail_at(300, AppError::locked());
  h.fail_at(550, AppError::locked());  // 250 s into the new run, 550 s after the first failure
  EXPECT_TRUE(h.notifier.shown.empty());
  // 300 after the new run began at 300, so this failure notifies; the body is the locked error's
  // own message.
  h.fail_at(600, AppError::locked());
  EXPECT_EQ(h.notifier.shown, std::vector<Notification>{failing(AppError::locked().message())});
}

// After the 503 failures at 0 and 400, 400 into the run, the alert is marked told even though
// nothing was shown. The success at 500 then ends that run without a recovery notice and its
// conflict is not shown, and switching notifications on at 560 replays none of it.
TEST(Alerts, NotificationsOffShowNothingAndMissedOnesAreNotReplayed) {
  AlertHarness h;
  h.notifications_on = false;
  h.fail_at(0, AppError::http(503));
  h.fail_at(400, AppError::http(503));
  // after_pass marks the failure told whatever the switch; only show_notifications looks at it.
  EXPECT_TRUE(h.alert.failure_notified);
  h.succeed_at(500, PassSummary{{"a (conflit)"}, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(h.alert, AlertState{});
  h.notifications_on = true;
  h.succeed_at(560);
  EXPECT_TRUE(h.notifier.shown.empty());
}

// A sync folder that no longer carries its mark is told on the first failure, like a refused
// token, and not again while the run lasts.
TEST(Alerts, FolderNotTheMirrorIsNotifiedAtOnce) {
  AlertHarness h;
  const AppError unmounted =
      AppError::wrong_owner("Le dossier /media/disque ne porte plus la marque");
  h.fail_at(1000, unmounted);
  EXPECT_EQ(h.notifier.shown, std::vector<Notification>{failing(unmounted.message())});
  h.fail_at(1060, unmounted);
  EXPECT_EQ(h.notifier.shown.size(), 1u);
}

// Per-file failures leave a completed pass Idle: last_sync moves, the items are listed, and the
// failure count is added to the summary line.
TEST(SyncStatus, PassWithFailedItemsIsASuccessWithWarnings) {
  PassSummary summary;
  summary.downloaded = 2;
  const FailedItem film{"/Famille/Film.mkv", "Fichier trop volumineux pour le coffre (413).",
                        "PUT http://h/Famille/Film.mkv → 413 Payload Too Large", 200'123};
  summary.failures = {film};
  // Worked example: 2 downloads and 1 failed item at 200 give "2 fichiers reçus · 1 fichier en
  // échec", last_sync 200, and the item itself.
  const SyncStatus status = finished_status(SyncStatus{Phase::Idle, "À jour", 100}, summary, 200);
  EXPECT_EQ(status,
            (SyncStatus{
                Phase::Idle, "2 fichiers reçus · 1 fichier en échec", 200, std::nullopt, {film}}));
  // Each failed item is written as path, message, detail, at, in that order.
  EXPECT_EQ(to_json(status).dump(),
            R"({"phase":"idle","message":"2 fichiers reçus · 1 fichier en échec","lastSync":200,)"
            R"("detail":null,"failedItems":[{"path":"/Famille/Film.mkv","message":"Fichier trop )"
            R"(volumineux pour le coffre (413).","detail":"PUT http://h/Famille/Film.mkv → 413 )"
            R"(Payload Too Large","at":200123}],"code":null,"excludedFolders":[],"paused":null})");

  // Kept while the next pass runs, and while a pass fails as a whole (they were not tried).
  EXPECT_EQ(syncing_status(status).failed_items, std::vector<FailedItem>{film});
  // The whole pass failed, so the items from the last completed pass are kept beside the Error.
  const SyncStatus down =
      finished_status(status, Result<PassSummary>(AppError::network("Couldn't connect")), 300);
  EXPECT_EQ(down.phase, Phase::Error);
  EXPECT_EQ(down.failed_items, std::vector<FailedItem>{film});
  // Replaced by the next completed pass; gone when syncing is disabled.
  EXPECT_TRUE(finished_status(down, PassSummary{}, 400).failed_items.empty());
  EXPECT_TRUE(disabled_status(status).failed_items.empty());

  PassSummary many;
  many.failures = {film, film, film};
  // With failures alone, "À jour" still leads and the count follows, here 3 for three items.
  EXPECT_EQ(summary_line(many), "À jour · 3 fichiers en échec");
}

// Per-file failures do not count as failing passes: repeated at 0, 300 and 3000 they raise nothing
// and leave the alert at its default.
TEST(Alerts, FailedItemsAreNotAFailureRun) {
  PassSummary summary;
  summary.failures = {FailedItem{"/F/a", "Introuvable.", "", 1}};
  AlertHarness h;
  h.succeed_at(0, summary);
  h.succeed_at(300, summary);
  h.succeed_at(3000, summary);
  EXPECT_TRUE(h.notifier.shown.empty());
  EXPECT_EQ(h.alert, AlertState{});

  // It ends a run of network failures like any success.
  AlertHarness r;
  r.fail_at(0, AppError::network("x"));
  r.fail_at(400, AppError::network("x"));
  r.succeed_at(460, summary);
  ASSERT_EQ(r.notifier.shown.size(), 2u);
  EXPECT_EQ(r.notifier.shown[1], kRecovered);
}

// Held deletions are told when held_new marks a new set. The same set held again stays silent
// however long it lasts, and a changed set is told again.
TEST(Alerts, HeldDeletionsAreToldOncePerSet) {
  PassSummary held;
  held.held_remote = 23;
  held.held_new = true;
  AlertHarness h;
  h.succeed_at(1000, held);
  ASSERT_EQ(h.notifier.shown.size(), 1u);
  EXPECT_EQ(h.notifier.shown[0].title, "Suppressions retenues — rien n'a été supprimé");
  // What to do, in the window: never a command to type.
  EXPECT_EQ(h.notifier.shown[0].body,
            "23 suppressions retenues dans le coffre — rien n'a été supprimé. Ouvrez Ombrix pour "
            "confirmer ou restaurer.");
  // The status message is the notification body, and the phase is Error although the result was a
  // success.
  EXPECT_EQ(finished_status({}, held, 1000).message, h.notifier.shown[0].body);
  EXPECT_EQ(finished_status({}, held, 1000).phase, Phase::Error);

  held.held_new = false;  // the same set, held again
  h.succeed_at(1060, held);
  h.succeed_at(2000, held);
  EXPECT_EQ(h.notifier.shown.size(), 1u);

  held.held_new = true;  // the set changed
  h.succeed_at(2060, held);
  EXPECT_EQ(h.notifier.shown.size(), 2u);
}

// One conflict names the file kept beside the original; several use a counted title and a general
// body.
TEST(Alerts, ConflictNotifications) {
  AlertHarness h;
  h.succeed_at(0, PassSummary{{"Relevé (conflit PC 2024-03-05 14h07).pdf"}, 1, 0, 0, 0, 0, 0});
  const Notification one_conflict{
      "Conflit — rien n'a été perdu",
      "Ce fichier a changé des deux côtés. Votre version est à côté, sous "
      "« Relevé (conflit PC 2024-03-05 14h07).pdf »."};
  EXPECT_EQ(h.notifier.shown, std::vector<Notification>{one_conflict});

  // Recovery comes first, then the conflicts of the same pass.
  AlertHarness r;
  // The refused token is told at once, so the success at 10 first brings the recovery, then one
  // notification for the three conflicts.
  r.fail_at(0, AppError::unauthorized());
  r.succeed_at(10, PassSummary{{"a", "b", "c"}, 3, 0, 0, 0, 0, 0});
  ASSERT_EQ(r.notifier.shown.size(), 3u);
  EXPECT_EQ(r.notifier.shown[1], kRecovered);
  EXPECT_EQ(r.notifier.shown[2],
            (Notification{"3 conflits — rien n'a été perdu",
                          "Ces fichiers ont changé des deux côtés. Vos versions sont à côté "
                          "d'eux, renommées « (conflit …) »."}));
}

// An event sink that records, or fails on every event.
class RecordingEvents final : public platform::EventSink {
 public:
  // Keeps the event name and the payload dumped to text so tests compare exact JSON strings; when
  // fail is set it throws before recording anything.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (fail) throw std::runtime_error("no window");
    sent.emplace_back(std::string(event), payload.dump());
  }
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> sent;
};

// EventSyncSink turns the pass's callbacks into named page events. emit_activity takes the name
// from the path's last component and the time from the clock function it is given, and
// publish_status sends the same JSON as to_json.
TEST(SyncEvents, RecordsTravelAsPageEvents) {
  RecordingEvents events;
  EventSyncSink sink(events);
  emit_activity(sink, ActivityKind::Uploaded, "/Famille/Relevés/mai.pdf",
                [] { return 1700000000; });
  emit_activity(sink, ActivityKind::Folder, "/Famille/top", [] { return 7; });
  emit_activity(sink, ActivityKind::Failed, "/Famille/Film.mkv", [] { return 8; });
  sink.on_progress(Progress{"mai.pdf", Direction::Up, 4096, 10000});
  // A transfer of unknown size writes its total as null.
  sink.on_progress(Progress{"flux.bin", Direction::Down, 12, std::nullopt});
  publish_status(events, SyncStatus{Phase::Syncing, std::nullopt, std::nullopt});

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sync:activity",
       R"({"kind":"uploaded","name":"mai.pdf","path":"/Famille/Relevés/mai.pdf","at":1700000000})"},
      {"sync:activity", R"({"kind":"folder","name":"top","path":"/Famille/top","at":7})"},
      {"sync:activity", R"({"kind":"failed","name":"Film.mkv","path":"/Famille/Film.mkv","at":8})"},
      {"sync:progress", R"({"name":"mai.pdf","direction":"up","done":4096,"total":10000})"},
      {"sync:progress", R"({"name":"flux.bin","direction":"down","done":12,"total":null})"},
      {"sync:status",
       R"({"phase":"syncing","message":null,"lastSync":null,"detail":null,"failedItems":[],)"
       R"("code":null,"excludedFolders":[],"paused":null})"},
  };
  EXPECT_EQ(events.sent, expected);

  events.fail = true;  // no window: nothing reaches the pass
  // These calls must return normally: an exception escaping here would fail the test, so the sink
  // and publish_status must not let the sink's throw through.
  sink.on_activity(Activity{});
  sink.on_progress(Progress{});
  publish_status(events, SyncStatus{});
}

// Each activity kind has a lowercase name. last_component returns what follows the last slash, the
// whole string when there is none, and an empty string after a trailing slash.
TEST(SyncEvents, KindNamesAndLastComponent) {
  const std::pair<ActivityKind, const char*> kinds[] = {
      {ActivityKind::Downloaded, "downloaded"}, {ActivityKind::Uploaded, "uploaded"},
      {ActivityKind::Moved, "moved"},           {ActivityKind::Folder, "folder"},
      {ActivityKind::Removed, "removed"},       {ActivityKind::Pushed, "pushed"},
      {ActivityKind::Conflict, "conflict"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(to_string(kind), name);
  EXPECT_EQ(last_component("/Zone/a/b.txt"), "b.txt");
  EXPECT_EQ(last_component("sans-barre"), "sans-barre");
  EXPECT_EQ(last_component("/Zone/"), "");
  // Only checks that unix_now is past a fixed lower bound.
  EXPECT_GT(unix_now(), 1700000000);
}

}  // namespace
}  // namespace ombrix::app
