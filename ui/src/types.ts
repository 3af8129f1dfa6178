// Records exchanged with the native side, as the page reads them: the members it reads of the
// records that src/contract.ts (generated from src/contract.json) describes. Payloads are used as
// they come; page_contract_test checks that the native side sends what the contract says.

import type * as Contract from "./contract";

/**
 * The members of a contract record that the page reads: `Required` always, `Optional` when
 * present. A member renamed or removed in the contract fails the page's type check here.
 */
type Reads<T, Required extends keyof T, Optional extends keyof T = never> = Pick<T, Required> &
  Partial<Pick<T, Optional>>;

export type Session = Reads<
  Contract.Session,
  "connected",
  "username" | "org" | "syncZone" | "syncRoot" | "notifications"
>;

export type Phase = Contract.SyncStatus["phase"];

/** An item the last pass could not sync: drive path, reason in words, last try in ms. */
export type FailedItem = Reads<Contract.FailedItem, "path" | "message" | "at", "detail">;

/** A pause under way: until when (ms, none until resumed) and why ("user" or "metered"). */
export type Pause = Reads<Contract.Pause, "until"> & {
  reason: Contract.Pause["reason"] | (string & {});
};

export type SyncStatus = Reads<
  Contract.SyncStatus,
  "phase",
  "message" | "lastSync" | "detail" | "code" | "excludedFolders"
> & {
  failedItems?: FailedItem[];
  paused?: Pause | null;
};

/** The whole pass's counts ("sync:pass"): files and bytes done of what the pass planned. */
export type PassProgress = Reads<
  Contract.PassProgress,
  "filesTotal" | "filesDone" | "bytesTotal" | "bytesDone",
  "current" | "running"
>;

// Directions and kinds the page does not know yet are shown as best it can, not dropped.
export type Progress = Reads<Contract.Progress, "name" | "done", "total"> & {
  direction: Contract.Progress["direction"] | (string & {});
};

export type ActivityKind = Contract.Activity["kind"];

export type Activity = Reads<Contract.Activity, "name" | "path" | "at"> & {
  kind: ActivityKind | (string & {});
};

export type Zone = Reads<Contract.Zone, "path" | "name" | "writable">;

/** The sync options, as get_sync_options answers them and set_sync_options takes them. */
export type SyncOptions = Contract.SyncOptions;

/** A folder of the drive, as the settings panel's tree shows it. */
export type DriveFolder = Pick<Contract.RemoteEntry, "path" | "name">;

export type HeldSide = "local" | "drive";

/** Deletions that the engine holds back until the user applies or undoes them. */
export interface HeldDeletions {
  side: HeldSide;
  paths: string[];
  count: number;
  /** Confirmed by the user: the running pass carries it out. */
  approved?: boolean;
}

/** A conflict copy in the local folder and the file it was set aside from (drive paths). */
export type ConflictCopy = Reads<
  Contract.ConflictCopy,
  "path" | "originalPath" | "device" | "time" | "size"
>;

/** The answers to a conflict: the copy replaces the original, the original stays, or both stay. */
export type KeepVersion = "copy" | "original" | "both";

/** The error value of a refused command. */
export type CommandError = Reads<Contract.CommandError, "code" | "message", "detail">;

/** Keys of the one action under way. */
export type BusyKey =
  | "pairing"
  | "zone"
  | "folder"
  | "sync"
  | "retry"
  | "reveal"
  | "disconnect"
  | "apply"
  | "restore"
  | "pause"
  | "resume"
  | "conflict";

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
