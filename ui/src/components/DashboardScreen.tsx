import { useEffect } from "react";
import {
  applyHeldDeletions,
  disconnect,
  getSyncStatus,
  onReconnectRequest,
  pauseSync,
  resolveConflict,
  restoreHeldDeletions,
  resumeSync,
  retryFailedItems,
  revealSyncRoot,
  showInFolder,
  syncNow,
} from "../bridge";
import { lastSyncText, passText } from "../format";
import { pauseOf } from "../pause";
import { householdLine, localPathOf } from "../screen";
import type {
  Activity,
  BusyKey,
  ConflictCopy,
  HeldDeletions,
  KeepVersion,
  PassProgress,
  Progress,
  SyncStatus,
} from "../types";
import { ActivityList } from "./ActivityList";
import { AdoptWarning } from "./AdoptWarning";
import { ConflictsPanel } from "./ConflictsPanel";
import { Details } from "./Details";
import { ErrorLine } from "./ErrorLine";
import { ExcludedFolders } from "./ExcludedFolders";
import { FailedItems } from "./FailedItems";
import { useFolderPicker } from "./FolderPicker";
import { HeldDeletionsBox } from "./HeldDeletionsBox";
import { HouseMark } from "./HouseMark";
import { InfoRow } from "./InfoRow";
import { PairingButtons } from "./PairingButtons";
import { PauseControl } from "./PauseControl";
import { PausedLine } from "./PausedLine";
import { ProgressBlock } from "./ProgressBlock";
import { failedItemsOf, phaseOf, StatusBadge } from "./StatusBadge";
import type { ScreenProps } from "./screenProps";
import { UpdateBanner } from "./UpdateBanner";
import { usePairing } from "./usePairing";

export interface DashboardProps extends ScreenProps {
  status: SyncStatus | null;
  progress: Progress | null;
  /** The latest transfer record of each file of the pass, oldest first. */
  transfers?: readonly Progress[];
  pass: PassProgress | null;
  activity: Activity[];
  held: HeldDeletions[];
  refreshHeld: () => void;
  /** Shows the held sets a command answered, at once. */
  showHeld: (held: HeldDeletions[]) => void;
  /** Opens "Réglages". */
  onOpenSettings?: () => void;
  conflicts: ConflictCopy[];
  refreshConflicts: () => void;
}

/** Actions during which pausing and resuming still make sense: a pass under way is what one
 * pauses. */
const PAUSABLE_DURING: (BusyKey | null)[] = [null, "sync", "retry"];

/** The status message that only repeats the pause, which its own line already tells. */
const PAUSED_MESSAGE = "Synchronisation en pause";

/** The everyday screen: where the mirror lives, its state, the transfer and recent activity. */
export function DashboardScreen({
  session,
  busy,
  error,
  runAction,
  setSession,
  status,
  progress,
  transfers,
  pass,
  activity,
  held,
  refreshHeld,
  showHeld,
  onOpenSettings,
  conflicts,
  refreshConflicts,
}: DashboardProps) {
  const { adoptable, pick } = useFolderPicker(runAction, setSession);
  const syncing = phaseOf(status) === "syncing";
  const occupied = busy !== null;
  const pause = pauseOf(status);
  const message = pause && status?.message === PAUSED_MESSAGE ? null : status?.message;
  const failedItems = failedItemsOf(status);
  const excluded = Array.isArray(status?.excludedFolders) ? status.excludedFolders : [];

  // A pass that fails is told by the status (badge, "Dernière passe", "Détails"): its error is not
  // shown a second time under the buttons.
  const syncNowOnce = async () => {
    try {
      await syncNow();
    } catch (failure) {
      const after = await getSyncStatus().catch(() => null);
      if (after?.phase === "error") return;
      // A pause stopped it: the pause's own line says so.
      if (pauseOf(after)) return;
      throw failure;
    }
  };
  const reveal = () =>
    runAction("reveal", async () => {
      await revealSyncRoot();
    });

  const pauseFor = (minutes: number | null) =>
    runAction("pause", async () => {
      await pauseSync(minutes);
    });
  const resume = () =>
    runAction("resume", async () => {
      await resumeSync();
    });
  const resolve = (copy: ConflictCopy, keep: KeepVersion, name?: string) =>
    runAction("conflict", async () => {
      try {
        await resolveConflict(copy.path, keep, name);
      } finally {
        refreshConflicts();
      }
    });
  const open = (path: string) =>
    runAction("reveal", async () => {
      const local = localPathOf(session, path);
      if (local) await showInFolder(local);
    });

  const settleHeld = (key: "apply" | "restore", command: () => Promise<HeldDeletions[]>) =>
    runAction(key, async () => {
      try {
        showHeld(await command());
      } catch (failure) {
        refreshHeld();
        throw failure;
      }
    });
  // The drive refused this computer's token: pairing again in the browser keeps this mirror
  // when it is the same account.
  const refused = status?.phase === "error" && status.code === "unauthorized";
  const pairing = usePairing(setSession);
  const { start: startPairing } = pairing;
  // The tray's "Reconnecter" asks the same, while the token is refused.
  useEffect(
    () => (refused ? onReconnectRequest(startPairing) : undefined),
    [refused, startPairing],
  );

  return (
    <main className="shell wide">
      <section className="panel">
        <header className="head">
          <div className="mark small" aria-hidden="true">
            <HouseMark />
          </div>
          <div className="head-text">
            <p className="kicker">{householdLine(session)}</p>
            <h1 className="title">Coffre synchronisé</h1>
          </div>
          <div className="head-tools">
            <StatusBadge status={status} />
            <div className="head-controls">
              {onOpenSettings ? (
                <button
                  type="button"
                  className="ghost quiet settings-open"
                  onClick={onOpenSettings}
                >
                  Réglages
                </button>
              ) : null}
              <PauseControl
                pause={pause}
                disabled={!PAUSABLE_DURING.includes(busy)}
                onPause={pauseFor}
                onResume={resume}
              />
            </div>
          </div>
        </header>

        <dl className="rows">
          <InfoRow label="Dossier sur cet ordinateur" value={session.syncRoot || "—"} />
          <InfoRow label="Partie du coffre miroitée" value={session.syncZone || "—"} />
          <InfoRow label="Dernière synchronisation" value={lastSyncText(status?.lastSync)} />
          {message ? <InfoRow label="Dernière passe" value={message} wrap /> : null}
        </dl>
        {phaseOf(status) === "error" ? <Details detail={status?.detail} /> : null}
        <ExcludedFolders folders={excluded} />
        {pause ? <PausedLine pause={pause} /> : null}

        {refused || pairing.waiting ? (
          <div className="reconnect">
            <PairingButtons pairing={pairing} label="Reconnecter" disabled={occupied} />
          </div>
        ) : null}
        <ErrorLine error={pairing.error} />

        {syncing && pass && pass.filesTotal > 0 ? (
          <p className="pass-line" aria-live="polite">
            {passText(pass)}
          </p>
        ) : null}
        <ProgressBlock progress={progress} pass={syncing ? pass : null} transfers={transfers} />

        <HeldDeletionsBox
          held={held}
          disabled={occupied}
          onApply={() => settleHeld("apply", applyHeldDeletions)}
          onRestore={() => settleHeld("restore", restoreHeldDeletions)}
        />

        <FailedItems
          items={failedItems}
          retryDisabled={syncing || occupied || pause !== null}
          onRetry={() =>
            runAction("retry", async () => {
              await retryFailedItems();
            })
          }
          onReveal={reveal}
        />

        <ConflictsPanel
          conflicts={conflicts}
          disabled={occupied}
          onResolve={resolve}
          onOpen={open}
        />

        <div className="actions">
          <button
            type="button"
            className="cta"
            disabled={syncing || occupied || pause !== null}
            onClick={() => runAction("sync", syncNowOnce)}
          >
            {syncing ? "Synchronisation…" : "Synchroniser maintenant"}
          </button>
          <button type="button" className="ghost" onClick={reveal}>
            Ouvrir le dossier
          </button>
          <button type="button" className="ghost" disabled={occupied} onClick={() => pick(false)}>
            Changer de dossier…
          </button>
          <button
            type="button"
            className="ghost quiet"
            disabled={occupied}
            onClick={() =>
              runAction("disconnect", async () => {
                setSession(await disconnect());
              })
            }
          >
            Déconnecter
          </button>
        </div>

        {adoptable && (
          <AdoptWarning
            reason={adoptable.reason}
            disabled={occupied}
            onConfirm={() => pick(true, adoptable.path)}
          />
        )}
        <ErrorLine error={error} />

        <section className="activity" aria-labelledby="activity-title">
          <p id="activity-title" className="kicker">
            Activité
          </p>
          <ActivityList activity={activity} />
        </section>

        <footer className="strip">
          <UpdateBanner />
        </footer>
      </section>
    </main>
  );
}
