import type { Progress } from "./types";

/** Transfer percentage: rounded (halves up), capped at 100; none without a known, non-zero total. */
export function percentage(progress: Progress | null): number | null {
  if (!progress || progress.total === null || progress.total === undefined) return null;
  if (progress.total === 0) return null;
  return Math.min(100, Math.round((progress.done / progress.total) * 100));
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
