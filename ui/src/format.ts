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

/** The pass's percentage: by bytes when it moves any, else by files; none when it plans nothing. */
export function passPercentage(counts: PassProgress): number | null {
  const [done, total] =
    counts.bytesTotal > 0
      ? [counts.bytesDone, counts.bytesTotal]
      : [counts.filesDone, counts.filesTotal];
  if (total <= 0) return null;
  return Math.min(100, Math.round((done / total) * 100));
}

/** What the progress block says: its line, its whole text on hover, the bar's name, the percentage. */
export type ProgressView = { line: string; title: string; label: string; percent: number | null };

/** How many files' latest transfer records the page keeps during a pass. */
export const TRANSFERS_KEPT = 64;

function finished(progress: Progress): boolean {
  return (
    typeof progress.total === "number" && progress.total > 0 && progress.done >= progress.total
  );
}

/**
 * The latest record of each file still moving, oldest first, with `record` as the latest of its
 * file. Finished transfers of other files are let go: hundreds of small files must not push out
 * the record of a large one still under way.
 */
export function rememberTransfer(list: Progress[], record: Progress): Progress[] {
  const others = list.filter((known) => known.name !== record.name && !finished(known));
  return [...others.slice(-(TRANSFERS_KEPT - 1)), record];
}

function fileView(progress: Progress): ProgressView {
  const verb = progress.direction === "down" ? "Réception" : "Envoi";
  return {
    line: `${verb} · ${progress.name}`,
    title: progress.name,
    label: `${verb} de ${progress.name}`,
    percent: percentage(progress),
  };
}

/**
 * One transfer is told by its file ("Envoi · a.pdf", its own percentage). Several at once are
 * told as a whole ("3 fichiers en cours", the pass's percentage): naming whichever file reported
 * last would make the line jump from one file to another several times a second. When one file
 * runs, it is the one the pass names, with its own latest record: not a file that finished just
 * before (its last record says 100 %).
 */
export function progressView(
  progress: Progress | null,
  pass: PassProgress | null,
  transfers: readonly Progress[] = [],
): ProgressView | null {
  const running = pass?.running ?? 0;
  if (pass && running > 1) {
    const line = `${running} fichiers en cours`;
    return { line, title: line, label: line, percent: passPercentage(pass) };
  }
  if (pass && running === 1 && pass.current) {
    const name = pass.current.slice(pass.current.lastIndexOf("/") + 1);
    const record =
      transfers.find((known) => known.name === name) ??
      (progress?.name === name ? progress : undefined);
    if (record) return fileView(record);
    return { line: `En cours · ${name}`, title: name, label: `${name} en cours`, percent: null };
  }
  return progress ? fileView(progress) : null;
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
