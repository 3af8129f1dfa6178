import type { PassProgress, Progress } from "./types";

/** Transfer percentage: rounded (halves up), capped at 100; none without a known, non-zero total. */
export function percentage(progress: Progress | null): number | null {
  if (!progress || progress.total === null || progress.total === undefined) return null;
  if (progress.total === 0) return null;
  return Math.min(100, Math.round((progress.done / progress.total) * 100));
}

const decimal = new Intl.NumberFormat("fr-FR", {
  maximumFractionDigits: 1,
  minimumFractionDigits: 1,
});

/** A byte count as people read it, in binary units with French names: "512 o", "3,2 Mo". */
export function byteText(bytes: number): string {
  if (bytes < 1024) return `${Math.max(0, Math.round(bytes))} o`;
  const units = ["Ko", "Mo", "Go", "To"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${decimal.format(value)} ${units[unit]}`;
}

/** The pass's counts in one line: "Fichiers : 12 / 340 · 3,2 Mo / 48,0 Mo". */
export function passText(counts: PassProgress): string {
  const files = `Fichiers : ${counts.filesDone} / ${counts.filesTotal}`;
  if (counts.bytesTotal <= 0) return files;
  return `${files} · ${byteText(counts.bytesDone)} / ${byteText(counts.bytesTotal)}`;
}

const dateTime = new Intl.DateTimeFormat("fr-FR", {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hour12: false,
});

const clock = new Intl.DateTimeFormat("fr-FR", {
  hour: "2-digit",
  minute: "2-digit",
  hour12: false,
});

/** The last synchronisation in local time, or "jamais" when there was none. */
export function lastSyncText(lastSync: number | null | undefined): string {
  if (!lastSync) return "jamais";
  return dateTime.format(new Date(lastSync * 1000));
}

/** Hours and minutes of an activity record, local time (for example 09:05). */
export function clockText(at: number): string {
  return clock.format(new Date(at * 1000));
}
