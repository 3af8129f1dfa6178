// Records exchanged with the native side, as the page reads them. Fields the page does not read
// are left out; payloads are used as they come and are not checked.

export interface Session {
  connected: boolean;
  username?: string | null;
  org?: string | null;
  syncZone?: string | null;
  syncRoot?: string | null;
}

export type Phase = "disabled" | "idle" | "syncing" | "error";

/** An item the last pass could not sync: drive path, reason in words, last try in ms. */
export interface FailedItem {
  path: string;
  message: string;
  detail?: string | null;
  at: number;
}

export interface SyncStatus {
  phase: Phase;
  message?: string | null;
  lastSync?: number | null;
  detail?: string | null;
  failedItems?: FailedItem[] | null;
  /** The error code of a pass that failed as a whole ("unauthorized", …). */
  code?: string | null;
}

/** The whole pass's counts ("sync:pass"): files and bytes done of what the pass planned. */
export interface PassProgress {
  filesTotal: number;
  filesDone: number;
  bytesTotal: number;
  bytesDone: number;
  current?: string | null;
}

export interface Progress {
  name: string;
  direction: string;
  done: number;
  total?: number | null;
}

export type ActivityKind =
  "downloaded" | "uploaded" | "moved" | "folder" | "removed" | "pushed" | "conflict" | "failed";

export interface Activity {
  kind: ActivityKind | string;
  name: string;
  path: string;
  at: number;
}

export interface Zone {
  path: string;
  name: string;
  writable: boolean;
}

export type HeldSide = "local" | "drive";

/** Deletions that the engine holds back until the user applies or undoes them. */
export interface HeldDeletions {
  side: HeldSide;
  paths: string[];
  count: number;
  /** Confirmed by the user: the running pass carries it out. */
  approved?: boolean;
}

/** The error value of a refused command. */
export interface CommandError {
  code: string;
  message: string;
  detail?: string | null;
}

/** Keys of the one action under way. */
export type BusyKey =
  "pairing" | "zone" | "folder" | "sync" | "retry" | "reveal" | "disconnect" | "apply" | "restore";

export type RunAction = (key: BusyKey, action: () => Promise<void>) => Promise<void>;

/** A newer version offered by the updater. */
export interface UpdateOffer {
  version: string;
  currentVersion: string | null;
  notes: string | null;
  pubDate: string | null;
}

/** One step of an update download, as the page reads it. */
export type DownloadEvent =
  | { kind: "started"; contentLength: number | null }
  | { kind: "progress"; chunkLength: number }
  | { kind: "finished" };
