// Pausing syncing as the dashboard offers it: the durations of "Suspendre" and the sentence that
// tells a pause under way. Pure functions of the time they are given.
import type { Pause, SyncStatus } from "./types";

/** The longest pause the native side takes, in minutes (a week). */
export const MAX_PAUSE_MINUTES = 10_080;

/** "jusqu'à demain" ends at this hour, local time, of the next calendar day. */
export const TOMORROW_HOUR = 8;

/** One choice of "Suspendre": its label, and its duration in minutes at `now` (null: until
 * resumed). */
export interface PauseChoice {
  label: string;
  minutes: (now: Date) => number | null;
}

/** Minutes from `now` to the next calendar day at TOMORROW_HOUR:00 local time, rounded up, within
 * 1 and MAX_PAUSE_MINUTES. */
export function minutesUntilTomorrow(now: Date): number {
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, TOMORROW_HOUR, 0, 0);
  const minutes = Math.ceil((end.getTime() - now.getTime()) / 60_000);
  return Math.min(MAX_PAUSE_MINUTES, Math.max(1, minutes));
}

export const PAUSE_CHOICES: PauseChoice[] = [
  { label: "30 min", minutes: () => 30 },
  { label: "2 h", minutes: () => 120 },
  { label: "jusqu'à demain", minutes: minutesUntilTomorrow },
  { label: "jusqu'à reprise", minutes: () => null },
];

/** The pause a status carries, if any. */
export function pauseOf(status: SyncStatus | null): Pause | null {
  const paused = status?.paused;
  return typeof paused === "object" && paused !== null ? paused : null;
}

const clock = new Intl.DateTimeFormat("fr-FR", { hour: "2-digit", minute: "2-digit" });
const day = new Intl.DateTimeFormat("fr-FR", { weekday: "long", day: "numeric", month: "long" });

function sameDay(a: Date, b: Date): boolean {
  return (
    a.getFullYear() === b.getFullYear() &&
    a.getMonth() === b.getMonth() &&
    a.getDate() === b.getDate()
  );
}

/** When a timed pause ends, as people say it: "jusqu'à 14:30", "jusqu'à demain 08:00",
 * "jusqu'au jeudi 17 décembre à 08:00". */
export function untilText(until: number, now: Date): string {
  const end = new Date(until);
  const time = clock.format(end);
  if (sameDay(end, now)) return `jusqu'à ${time}`;
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  if (sameDay(end, tomorrow)) return `jusqu'à demain ${time}`;
  return `jusqu'au ${day.format(end)} à ${time}`;
}

/** The sentence of a pause under way. A pause of the connection says so; a user's pause says
 * until when. */
export function pauseText(pause: Pause, now: Date): string {
  if (pause.reason === "metered") {
    return "Synchronisation en pause : connexion limitée (réseau mesuré)";
  }
  if (pause.until === null || pause.until === undefined) {
    return "Synchronisation en pause jusqu'à ce que vous la repreniez";
  }
  return `Synchronisation en pause ${untilText(pause.until, now)}`;
}
