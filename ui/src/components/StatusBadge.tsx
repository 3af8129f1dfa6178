import { pauseOf } from "../pause";
import type { Phase, SyncStatus } from "../types";

/** From the status phase to the badge's class and label. */
export const PHASES: Record<Phase, { badge: string; label: string }> = {
  disabled: { badge: "idle", label: "En attente" },
  idle: { badge: "ok", label: "À jour" },
  syncing: { badge: "run", label: "Synchronisation…" },
  error: { badge: "bad", label: "Synchronisation interrompue" },
};

/** A missing status, or a phase the page does not know, counts as "disabled". */
export function phaseOf(status: SyncStatus | null): Phase {
  const phase = status?.phase;
  return phase !== undefined && phase in PHASES ? phase : "disabled";
}

/** The items the last pass could not sync (none when the status has no list). */
export function failedItemsOf(status: SyncStatus | null): NonNullable<SyncStatus["failedItems"]> {
  return Array.isArray(status?.failedItems) ? status.failedItems : [];
}

/** "1 fichier en échec", "3 fichiers en échec". */
export function failedCountText(count: number): string {
  return `${count} ${count === 1 ? "fichier en échec" : "fichiers en échec"}`;
}

/**
 * The badge: the phase's, except that a pause shows "En pause" (unless the last pass failed or
 * nothing is set up: that stays true while paused), and that a pass that went through but for
 * some items is up to date with a warning ("À jour — N fichiers en échec").
 */
export function badgeOf(status: SyncStatus | null): { badge: string; label: string } {
  const phase = phaseOf(status);
  if (pauseOf(status) && (phase === "idle" || phase === "syncing")) {
    return { badge: "paused", label: "En pause" };
  }
  const failed = failedItemsOf(status).length;
  if (phase === "idle" && failed > 0) {
    return { badge: "partial", label: `À jour — ${failedCountText(failed)}` };
  }
  return PHASES[phase];
}

export function StatusBadge({ status }: { status: SyncStatus | null }) {
  const { badge, label } = badgeOf(status);
  return (
    <div className={`badge ${badge}`} role="status" aria-live="polite">
      <span className="dot" aria-hidden="true" />
      {label}
    </div>
  );
}
