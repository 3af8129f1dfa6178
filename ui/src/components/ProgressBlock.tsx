import { percentage } from "../format";
import type { Progress } from "../types";

/** The transfer under way: direction, file name, percentage and bar. */
export function ProgressBlock({ progress }: { progress: Progress }) {
  const percent = percentage(progress);
  const verb = progress.direction === "down" ? "Réception" : "Envoi";
  return (
    <div className="progress">
      <p className="progress-line" aria-live="polite">
        {verb} · {progress.name}
        {percent !== null && (
          <>
            {" "}
            <b>{percent} %</b>
          </>
        )}
      </p>
      <div
        className="bar"
        role="progressbar"
        aria-label={`${verb} de ${progress.name}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
      >
        <div className="fill" style={{ width: `${percent ?? 0}%` }} />
      </div>
    </div>
  );
}
