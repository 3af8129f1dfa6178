// The settings panel's form: what the fields hold (text, as typed), how they are checked, and the
// values sent once they are. Pure functions; the panel keeps the state.
import type { SyncOptions } from "../types";

/** The bounds the native side accepts (it refuses anything else with its own message). */
export const LIMIT_MAX_KIBPS = 10_000_000;
export const GUARD_MAX_PERCENT = 100;
export const CONCURRENCY_MAX = 16;

export interface SettingsForm {
  notifications: boolean;
  /** Null when this system offers no start at login. */
  autostart: boolean | null;
  pauseOnMetered: boolean;
  /** KiB/s as typed; empty: no limit. */
  maxDownloadKiBps: string;
  maxUploadKiBps: string;
  deletionGuardPercent: string;
  transferConcurrency: string;
  /** Drive folders left out, as the native side lists them. */
  excluded: string[];
}

export type FieldName =
  "maxDownloadKiBps" | "maxUploadKiBps" | "deletionGuardPercent" | "transferConcurrency";

export type FieldErrors = Partial<Record<FieldName, string>>;

export const FIELD_MESSAGES: Record<FieldName, string> = {
  maxDownloadKiBps:
    "La limite de réception doit être un nombre entier de Ko/s entre 1 et 10 000 000, ou rester vide pour ne pas limiter.",
  maxUploadKiBps:
    "La limite d'envoi doit être un nombre entier de Ko/s entre 1 et 10 000 000, ou rester vide pour ne pas limiter.",
  deletionGuardPercent: "Le seuil de suppression doit être un nombre entier entre 0 et 100 %.",
  transferConcurrency: "Les transferts simultanés doivent être un nombre entier entre 1 et 16.",
};

/** A whole number written with digits only (spaces around allowed), within the bounds. */
function wholeNumber(text: string, low: number, high: number): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return Number.isSafeInteger(value) && value >= low && value <= high ? value : null;
}

/** A limit field: null for no limit, undefined when it does not fit. */
function limit(text: string): number | null | undefined {
  if (text.trim() === "") return null;
  return wholeNumber(text, 1, LIMIT_MAX_KIBPS) ?? undefined;
}

export type Checked = { ok: true; options: SyncOptions } | { ok: false; errors: FieldErrors };

/** Checks the typed fields; the options to send when every one fits. */
export function checkForm(form: SettingsForm): Checked {
  const download = limit(form.maxDownloadKiBps);
  const upload = limit(form.maxUploadKiBps);
  const guard = wholeNumber(form.deletionGuardPercent, 0, GUARD_MAX_PERCENT);
  const concurrency = wholeNumber(form.transferConcurrency, 1, CONCURRENCY_MAX);
  const errors: FieldErrors = {};
  if (download === undefined) errors.maxDownloadKiBps = FIELD_MESSAGES.maxDownloadKiBps;
  if (upload === undefined) errors.maxUploadKiBps = FIELD_MESSAGES.maxUploadKiBps;
  if (guard === null) errors.deletionGuardPercent = FIELD_MESSAGES.deletionGuardPercent;
  if (concurrency === null) errors.transferConcurrency = FIELD_MESSAGES.transferConcurrency;
  if (download === undefined || upload === undefined || guard === null || concurrency === null) {
    return { ok: false, errors };
  }
  return {
    ok: true,
    options: {
      pauseOnMetered: form.pauseOnMetered,
      maxDownloadKiBps: download,
      maxUploadKiBps: upload,
      deletionGuardPercent: guard,
      transferConcurrency: concurrency,
    },
  };
}

/** The form's fields for options as the native side answered them. */
export function optionFields(options: SyncOptions) {
  const text = (value: number | null) => (value === null ? "" : String(value));
  return {
    pauseOnMetered: options.pauseOnMetered,
    maxDownloadKiBps: text(options.maxDownloadKiBps),
    maxUploadKiBps: text(options.maxUploadKiBps),
    deletionGuardPercent: String(options.deletionGuardPercent),
    transferConcurrency: String(options.transferConcurrency),
  };
}

/** Whether `path` is `folder` or lies inside it. */
export function isWithin(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

/**
 * The list after a folder's box was ticked or unticked: unticked, it is left out and the folders
 * left out inside it go (they are left out with it); ticked, it is mirrored again.
 */
export function toggleExcluded(excluded: string[], folder: string, leftOut: boolean): string[] {
  const others = excluded.filter((path) => (leftOut ? !isWithin(path, folder) : path !== folder));
  return leftOut ? [...others, folder].sort() : others;
}

/** Whether two lists name the same folders, in any order. */
export function sameFolders(a: string[], b: string[]): boolean {
  const left = [...a].sort();
  const right = [...b].sort();
  return left.length === right.length && left.every((path, i) => path === right[i]);
}
