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

export function StatusBadge({ status }: { status: SyncStatus | null }) {
  const { badge, label } = PHASES[phaseOf(status)];
  return (
    <div className={`badge ${badge}`} role="status" aria-live="polite">
      <span className="dot" aria-hidden="true" />
      {label}
    </div>
  );
}
