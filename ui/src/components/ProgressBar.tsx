/** A thin bar filled to a percentage (empty without one), announced as a progress bar. */
export function ProgressBar({ label, percent }: { label: string; percent: number | null }) {
  return (
    <div
      className="bar"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent ?? undefined}
    >
      <div className="fill" style={{ width: `${percent ?? 0}%` }} />
    </div>
  );
}
