import { percentage } from "../format";
import { ProgressBar } from "./ProgressBar";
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
      <ProgressBar label={`${verb} de ${progress.name}`} percent={percent} />
    </div>
  );
}
