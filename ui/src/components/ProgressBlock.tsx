import { percentage } from "../format";
import { ProgressBar } from "./ProgressBar";
import type { Progress } from "../types";

/** The transfer under way: direction, file name (cut first), percentage (always seen) and bar. */
export function ProgressBlock({ progress }: { progress: Progress }) {
  const percent = percentage(progress);
  const verb = progress.direction === "down" ? "Réception" : "Envoi";
  return (
    <div className="progress">
      <p className="progress-line" aria-live="polite">
        <span className="progress-name" title={progress.name}>
          {verb} · {progress.name}
        </span>
        {percent !== null && (
          <>
            {" "}
            <b className="progress-percent">{percent} %</b>
          </>
        )}
      </p>
      <ProgressBar label={`${verb} de ${progress.name}`} percent={percent} />
    </div>
  );
}
