import { useEffect, useRef, useState } from "react";
import { PAUSE_CHOICES, TOMORROW_HOUR } from "../pause";
import type { Pause } from "../types";

export interface PauseControlProps {
  /** The pause under way, if any. */
  pause: Pause | null;
  disabled: boolean;
  /** Pauses for that many minutes, or until resumed (null). */
  onPause: (minutes: number | null) => void;
  onResume: () => void;
}

/**
 * "Suspendre", which offers its durations, or "Reprendre" while the user's pause runs. A pause of
 * the connection (metered network) ends by itself: the user may still pause on top of it.
 */
export function PauseControl({ pause, disabled, onPause, onResume }: PauseControlProps) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  // The choices close on Escape and on a press anywhere else.
  useEffect(() => {
    if (!open) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    const onPress = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress);
    };
  }, [open]);

  if (pause?.reason === "user") {
    return (
      <button type="button" className="ghost pause-toggle" disabled={disabled} onClick={onResume}>
        Reprendre
      </button>
    );
  }
  const tomorrow = `jusqu'à demain ${String(TOMORROW_HOUR).padStart(2, "0")}:00`;
  return (
    <div className="pause-control" ref={box}>
      <button
        type="button"
        className="ghost pause-toggle"
        aria-expanded={open}
        aria-controls="pause-choices"
        disabled={disabled}
        onClick={() => setOpen((was) => !was)}
      >
        Suspendre
      </button>
      {open && !disabled ? (
        <div id="pause-choices" className="pause-choices" role="group" aria-label="Suspendre">
          {PAUSE_CHOICES.map((choice) => (
            <button
              key={choice.label}
              type="button"
              className="pause-choice"
              title={choice.label === "jusqu'à demain" ? tomorrow : undefined}
              onClick={() => {
                setOpen(false);
                onPause(choice.minutes(new Date()));
              }}
            >
              {choice.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
