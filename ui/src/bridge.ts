/*
 * The page's only link to the native side. Every other module imports the typed functions below
 * and never touches `window.__OMBRIX__` itself.
 *
 * Contract with the desktop shell. Before the page's script runs, the shell defines one object:
 *
 *   window.__OMBRIX__ = {
 *     invoke(cmd: string, args: object): Promise<unknown>
 *       Runs the named command with one JSON object of camelCase arguments ({} when it takes
 *       none). Resolves with the command's JSON answer. A refused command rejects with the error
 *       value {code: string, message: string}. The commands, their arguments and answers, the
 *       services' answers and the events' payloads are those of src/contract.ts, generated from
 *       src/contract.json (the native side is checked against the same file).
 *     listen(event: string, handler: (message: {event, payload}) => void): Promise<number>
 *       Subscribes to an event sent to this window ("sync:status", "sync:activity",
 *       "sync:progress"); the handler receives {event, payload}, the payload being the event's
 *       JSON record. Resolves with the subscription's id.
 *     unlisten(id: number): void
 *       Drops the subscription with that id; unknown ids are ignored.
 *     services: {
 *       dialog: {
 *         openFolder(options: {title: string, defaultPath?: string}): Promise<string | null>
 *           The folder chooser: directories only, one selection, starting in defaultPath.
 *           Resolves with one absolute path, or null when the user cancels.
 *       },
 *       path: { homeDir(): Promise<string> }           the user's home folder, absolute
 *       opener: { open(url: string): Promise<void> }   http(s)/mailto/tel URL in the browser;
 *                                                      a path in the sync folder in the file
 *                                                      manager (a file: its folder)
 *       app: { getVersion(): Promise<string> }         the running version, e.g. "0.2.0"
 *       updater: {
 *         check(): Promise<{version, currentVersion, notes, pubDate} | null>
 *           Reads the release manifest. Resolves with the offer of a newer version for this
 *           platform, or null when there is none. Rejects with {code, message}.
 *         downloadAndInstall(onEvent: (event) => void): Promise<void>
 *           Downloads the offer of the last check, verifies its signature and installs it.
 *           onEvent receives {event: "Started", data: {contentLength?: number}}, then
 *           {event: "Progress", data: {chunkLength: number}} per received chunk, then
 *           {event: "Finished", data: {}}. Resolves once installed; rejects with {code, message}.
 *       },
 *       process: { restart(): Promise<void> }          ends this instance, starts the installed one
 *     }
 *   }
 *
 * Service failures may reject with anything (an Error, a plain text); the page shows its own
 * fallback text for those.
 *
 * The desktop shell's side of this contract is src/injected/shell.ts, built into dist/bridge.js.
 *
 * In the development server (`npm run dev`), when no shell defined the object, `prepareBridge`
 * installs a simulated one (src/dev/fakeShell.ts). That module is never part of a production
 * build.
 */
import type { CommandName, Commands, Events, Services } from "./contract";
import type {
  Activity,
  ConflictCopy,
  DownloadEvent,
  DriveFolder,
  KeepVersion,
  HeldDeletions,
  PassProgress,
  Progress,
  Session,
  SyncOptions,
  SyncStatus,
  UpdateOffer,
  Zone,
} from "./types";

/** A service's answer, as the contract describes it. */
type Answer<S extends keyof Services> = Promise<Services[S]["result"]>;

export interface OmbrixServices {
  dialog: {
    openFolder(options: Services["dialog:openFolder"]["args"]): Answer<"dialog:openFolder">;
  };
  path: { homeDir(): Answer<"path:homeDir"> };
  opener: { open(url: string): Answer<"opener:open"> };
  app: { getVersion(): Answer<"app:getVersion"> };
  updater: {
    check(): Answer<"updater:check">;
    downloadAndInstall(
      onEvent: (event: Events["updater:progress:*"]) => void,
    ): Answer<"updater:downloadAndInstall">;
  };
  process: { restart(): Answer<"process:restart"> };
}

export interface OmbrixShell {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, handler: (message: unknown) => void): Promise<number>;
  unlisten(id: number): void;
  services: OmbrixServices;
}

declare global {
  interface Window {
    __OMBRIX__?: OmbrixShell;
  }
}

/** Installs the simulated shell in the development server when the real one is absent. */
export async function prepareBridge(): Promise<void> {
  if (import.meta.env.DEV && !window.__OMBRIX__) {
    const { createFakeShell } = await import("./dev/fakeShell");
    window.__OMBRIX__ = createFakeShell(new URLSearchParams(window.location.search));
  }
}

function shell(): OmbrixShell | undefined {
  return window.__OMBRIX__;
}

/** Rejection used when the page runs outside the shell; it has no message on purpose. */
const NO_SHELL = { code: "no_shell" };

/** Runs a command; its arguments and answer are typed by the contract, which the native side is
 * checked against (so the answer is taken as the contract describes it). */
async function call<C extends CommandName>(
  cmd: C,
  args: Commands[C]["args"],
): Promise<Commands[C]["result"]> {
  const s = shell();
  if (!s) throw NO_SHELL;
  return (await s.invoke(cmd, args)) as Commands[C]["result"];
}

async function services(): Promise<OmbrixServices> {
  const s = shell();
  if (!s) throw NO_SHELL;
  return s.services;
}

// Commands

export const getSession = (): Promise<Session> => call("get_session", {});
export const getSyncStatus = (): Promise<SyncStatus> => call("get_sync_status", {});
export const connectWithBrowser = (): Promise<Session> => call("connect_with_browser", {});
export const cancelPairing = () => call("cancel_pairing", {});
export const listZones = (): Promise<Zone[]> => call("list_zones", {});
export const setSyncZone = (path: string): Promise<Session> => call("set_sync_zone", { path });
export const setSyncRoot = (path: string, adopt: boolean): Promise<Session> =>
  call("set_sync_root", { path, adopt });
export const syncNow = () => call("sync_now", {});
export const revealSyncRoot = () => call("reveal_sync_root", {});
export const retryFailedItems = (): Promise<SyncStatus> => call("retry_failed_items", {});
export const disconnect = (): Promise<Session> => call("disconnect", {});
/** Both answer the held sets as they stand once the answer is recorded. */
export const applyHeldDeletions = async () => normaliseHeld(await call("apply_held_deletions", {}));
export const restoreHeldDeletions = async () =>
  normaliseHeld(await call("restore_held_deletions", {}));

// The settings panel

export const setNotifications = (enabled: boolean): Promise<Session> =>
  call("set_notifications", { enabled });
export const getSyncOptions = (): Promise<SyncOptions> => call("get_sync_options", {});
export const setSyncOptions = (options: SyncOptions): Promise<SyncOptions> =>
  call("set_sync_options", options);
export const getAutostart = async (): Promise<boolean> => (await call("get_autostart", {})).enabled;
export const setAutostart = async (enabled: boolean): Promise<boolean> =>
  (await call("set_autostart", { enabled })).enabled;
/** The folders directly inside a drive folder, by name as the native side orders them. */
export async function listSubfolders(path: string): Promise<DriveFolder[]> {
  const entries = await call("list_dir", { path });
  return entries
    .filter((entry) => entry.isDir && entry.path !== path)
    .map(({ path: folder, name }) => ({ path: folder, name }));
}
export const listExcludedFolders = (): Promise<string[]> => call("list_excluded_folders", {});
export const setExcludedFolders = (paths: string[]): Promise<string[]> =>
  call("set_excluded_folders", { paths });
/** Pauses syncing for `minutes` (1 to 10080), or until resumed (null); answers the status. */
export const pauseSync = (minutes: number | null): Promise<SyncStatus> =>
  call("pause_sync", { minutes });
/** Ends the user's pause and starts a pass; answers the status (still paused when metered). */
export const resumeSync = (): Promise<SyncStatus> => call("resume_sync", {});
export const listConflicts = (): Promise<ConflictCopy[]> => call("list_conflicts", {});
/** Answers one conflict copy; `name` (a plain file name) goes with "both" only. Answers the drive
 * path of the file that keeps the kept version. */
export async function resolveConflict(
  path: string,
  keep: KeepVersion,
  name?: string,
): Promise<string> {
  const args = keep === "both" ? { path, keep, name: name ?? "" } : { path, keep };
  return (await call("resolve_conflict", args)).path;
}

/** The deletions held back by the engine, one entry per side with at least one path. */
export async function listHeldDeletions(): Promise<HeldDeletions[]> {
  return normaliseHeld(await call("list_held_deletions", {}));
}

/** The held sets as the page shows them: the engine names the drive's side "remote", the page
 * calls it "drive"; a side with no path is left out. */
export function normaliseHeld(sets: Commands["list_held_deletions"]["result"]): HeldDeletions[] {
  return sets
    .filter((set) => set.count > 0)
    .map(({ side, paths, count, approved }) => ({
      side: side === "remote" ? "drive" : "local",
      paths,
      count,
      approved,
    }));
}

// Events

/**
 * Subscribes to one event; the returned function drops the subscription, also when it is called
 * before the shell has answered with the subscription's id.
 */
function subscribe<T>(event: string, handler: (payload: T) => void): () => void {
  const s = shell();
  if (!s) return () => {};
  let dropped = false;
  let id: number | undefined;
  s.listen(event, (message) => {
    // The shell hands over {event, payload}; the page's handlers take the payload.
    if (dropped || typeof message !== "object" || message === null) return;
    handler((message as { payload?: unknown }).payload as T);
  }).then(
    (given) => {
      if (dropped) s.unlisten(given);
      else id = given;
    },
    () => {},
  );
  return () => {
    dropped = true;
    if (id !== undefined) s.unlisten(id);
  };
}

export const onSyncStatus = (handler: (status: SyncStatus) => void) =>
  subscribe<Events["sync:status"]>("sync:status", handler);
export const onSyncActivity = (handler: (record: Activity) => void) =>
  subscribe<Events["sync:activity"]>("sync:activity", handler);
export const onSyncProgress = (handler: (record: Progress) => void) =>
  subscribe<Events["sync:progress"]>("sync:progress", handler);
export const onSyncPass = (handler: (counts: PassProgress) => void) =>
  subscribe<Events["sync:pass"]>("sync:pass", handler);
/** "Reconnecter" chosen in the tray menu. */
export const onReconnectRequest = (handler: () => void) =>
  subscribe<Events["window:reconnect"]>("window:reconnect", () => handler());

// Shell services

export async function homeDir(): Promise<string> {
  return (await services()).path.homeDir();
}

/** The folder chooser; resolves with one path, or null when the user cancelled. */
export async function chooseFolder(title: string, defaultPath?: string): Promise<string | null> {
  const options = defaultPath === undefined ? { title } : { title, defaultPath };
  return (await services()).dialog.openFolder(options);
}

export async function openUrl(url: string): Promise<void> {
  await (await services()).opener.open(url);
}

/** Shows a path of the sync folder in the file manager (a file: its folder). The shell opens no
 * other local path, and launches no file. */
export async function showInFolder(path: string): Promise<void> {
  await (await services()).opener.open(path);
}

export async function appVersion(): Promise<string> {
  return (await services()).app.getVersion();
}

/** Asks the updater for a newer version; null when there is none (or no usable answer). */
export async function checkForUpdate(): Promise<UpdateOffer | null> {
  return offerOf(await (await services()).updater.check());
}

export function offerOf(answer: unknown): UpdateOffer | null {
  if (typeof answer !== "object" || answer === null) return null;
  const fields = answer as Record<string, unknown>;
  if (typeof fields.version !== "string" || fields.version === "") return null;
  const text = (value: unknown) => (typeof value === "string" ? value : null);
  return {
    version: fields.version,
    currentVersion: text(fields.currentVersion),
    notes: text(fields.notes),
    pubDate: text(fields.pubDate),
  };
}

/**
 * Downloads and installs the offer of the last check. `onEvent` gets the download's progress;
 * events the page does not know are dropped. Resolves once the new version is installed.
 */
export async function downloadAndInstallUpdate(
  onEvent: (event: DownloadEvent) => void,
): Promise<void> {
  const updater = (await services()).updater;
  await updater.downloadAndInstall((message) => {
    const event = downloadEventOf(message);
    if (event) onEvent(event);
  });
}

const byteCount = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;

export function downloadEventOf(message: unknown): DownloadEvent | null {
  if (typeof message !== "object" || message === null) return null;
  const { event, data } = message as { event?: unknown; data?: unknown };
  const fields = typeof data === "object" && data !== null ? (data as Record<string, unknown>) : {};
  if (event === "Started")
    return { kind: "started", contentLength: byteCount(fields.contentLength) };
  if (event === "Progress")
    return { kind: "progress", chunkLength: byteCount(fields.chunkLength) ?? 0 };
  if (event === "Finished") return { kind: "finished" };
  return null;
}

/** Ends this instance and starts the installed version. */
export async function restartApp(): Promise<void> {
  await (await services()).process.restart();
}
