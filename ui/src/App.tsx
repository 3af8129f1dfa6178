import { useCallback, useEffect, useRef, useState } from "react";
import * as bridge from "./bridge";
import { Card } from "./components/Card";
import { DashboardScreen } from "./components/DashboardScreen";
import { PairingScreen } from "./components/PairingScreen";
import { SettingsPanel } from "./components/SettingsPanel";
import { SetupScreen } from "./components/SetupScreen";
import { useConflicts } from "./components/useConflicts";
import { ACTION_FAILED, pageError, type PageError } from "./errors";
import { rememberTransfer } from "./format";
import { screenFor } from "./screen";
import type {
  Activity,
  BusyKey,
  HeldDeletions,
  PassProgress,
  Progress,
  RunAction,
  Session,
  SyncStatus,
} from "./types";

/** How many activity records the dashboard keeps, newest first. */
export const ACTIVITY_LIMIT = 40;

/** The root view: all page state, the event subscriptions and the choice of screen. */
export function App() {
  const [session, setSession] = useState<Session | null>(null);
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [transfers, setTransfers] = useState<Progress[]>([]);
  const [pass, setPass] = useState<PassProgress | null>(null);
  const [activity, setActivity] = useState<Activity[]>([]);
  const [busy, setBusy] = useState<BusyKey | null>(null);
  const [error, setError] = useState<PageError | null>(null);
  const [held, setHeld] = useState<HeldDeletions[]>([]);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const { conflicts, refreshConflicts } = useConflicts();

  // Only the answer of the latest request counts, whatever order the answers arrive in.
  const heldRequest = useRef(0);
  const refreshHeld = useCallback(() => {
    const request = ++heldRequest.current;
    const settle = (next: HeldDeletions[]) => {
      if (request === heldRequest.current) setHeld(next);
    };
    bridge.listHeldDeletions().then(settle, () => settle([]));
  }, []);
  // An answer known now (a command's) wins over every refresh still on its way.
  const showHeld = useCallback((next: HeldDeletions[]) => {
    heldRequest.current += 1;
    setHeld(next);
  }, []);

  useEffect(() => {
    let live = true;
    bridge.getSession().then(
      (answer) => live && setSession(answer),
      () => {},
    );
    bridge.getSyncStatus().then(
      (answer) => live && setStatus(answer),
      () => {},
    );
    const drops = [
      bridge.onSyncStatus((next) => {
        setStatus(next);
        if (next.phase !== "syncing") {
          setProgress(null);
          setTransfers([]);
          setPass(null);
        }
        refreshHeld();
        refreshConflicts();
      }),
      bridge.onSyncActivity((record) => {
        setActivity((list) => [record, ...list].slice(0, ACTIVITY_LIMIT));
      }),
      bridge.onSyncProgress((record) => {
        setProgress(record);
        setTransfers((list) => rememberTransfer(list, record));
      }),
      bridge.onSyncPass((counts) => {
        setPass(counts);
        refreshConflicts();
      }),
    ];
    return () => {
      live = false;
      for (const drop of drops) drop();
    };
  }, [refreshHeld, refreshConflicts]);

  const connected = session?.connected === true;
  useEffect(() => {
    if (connected) refreshHeld();
  }, [connected, refreshHeld]);
  // The copies are files of the folder: listed again when the folder or the zone changes.
  const folder = connected ? `${session?.syncZone ?? ""}\n${session?.syncRoot ?? ""}` : null;
  useEffect(() => {
    if (folder !== null) refreshConflicts();
  }, [folder, refreshConflicts]);

  const runAction: RunAction = useCallback(async (key, action) => {
    setBusy(key);
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(pageError(failure, ACTION_FAILED));
    } finally {
      setBusy(null);
    }
  }, []);

  const screen = screenFor(session);
  if (screen === "loading" || session === null) {
    return (
      <Card>
        <p className="lede loading" role="status">
          Chargement…
        </p>
      </Card>
    );
  }
  const common = { session, busy, error, runAction, setSession };
  if (screen === "pairing") return <PairingScreen {...common} />;
  if (screen === "setup") return <SetupScreen {...common} />;
  if (settingsOpen) {
    return (
      <SettingsPanel
        session={session}
        setSession={setSession}
        onClose={() => setSettingsOpen(false)}
      />
    );
  }
  return (
    <DashboardScreen
      {...common}
      status={status}
      progress={progress}
      transfers={transfers}
      pass={pass}
      activity={activity}
      held={held}
      refreshHeld={refreshHeld}
      showHeld={showHeld}
      onOpenSettings={() => setSettingsOpen(true)}
      conflicts={conflicts}
      refreshConflicts={refreshConflicts}
    />
  );
}
