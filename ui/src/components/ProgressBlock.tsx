import { progressView } from "../format";
import { ProgressBar } from "./ProgressBar";
import type { PassProgress, Progress } from "../types";

/**
 * The transfers under way: one by its direction and file name (cut first), several by their
 * number; the percentage is always seen, and the bar follows it. Nothing without a transfer.
 */
export function ProgressBlock({
  progress,
  pass,
  transfers,
}: {
  progress: Progress | null;
  pass: PassProgress | null;
  transfers?: readonly Progress[];
}) {
  const view = progressView(progress, pass, transfers);
  if (!view) return null;
  return (
    <div className="progress">
      <p className="progress-line" aria-live="polite">
        <span className="progress-name" title={view.title}>
          {view.line}
        </span>
        {view.percent !== null && (
          <>
            {" "}
            <b className="progress-percent">{view.percent} %</b>
          </>
        )}
      </p>
      <ProgressBar label={view.label} percent={view.percent} />
    </div>
  );
}
