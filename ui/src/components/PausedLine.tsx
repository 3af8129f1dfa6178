import { useEffect, useState } from "react";
import { pauseText } from "../pause";
import type { Pause } from "../types";

/** How often the sentence is worked out again ("demain" becomes today after midnight). */
const REFRESH_MS = 60_000;

/** The pause under way in one sentence, with what ends it. */
export function PausedLine({ pause }: { pause: Pause }) {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  return (
    <div className="paused-line" role="note">
      <p className="paused-text">{pauseText(pause, now)}</p>
      <p className="paused-hint">
        {pause.reason === "metered"
          ? "La synchronisation reprendra d'elle-même sur une connexion non limitée ; vos changements sont notés en attendant."
          : "Vos changements sont notés : ils seront synchronisés à la reprise."}
      </p>
    </div>
  );
}
