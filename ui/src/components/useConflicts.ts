import { useCallback, useEffect, useRef, useState } from "react";
import { listConflicts } from "../bridge";
import type { ConflictCopy } from "../types";

/**
 * The conflict copies of the local folder, read again on request. One request at a time: asked
 * again while one is on its way, the list is read once more when it answers, so the last list
 * shown is never older than the last request (a pass's events may ask many times a second). A
 * failed listing (no folder yet) shows none.
 */
export function useConflicts(): { conflicts: ConflictCopy[]; refreshConflicts: () => void } {
  const [conflicts, setConflicts] = useState<ConflictCopy[]>([]);
  const inFlight = useRef(false);
  const again = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const read = useCallback(function read() {
    inFlight.current = true;
    again.current = false;
    const settle = (next: ConflictCopy[]) => {
      inFlight.current = false;
      if (!mounted.current) return;
      setConflicts(Array.isArray(next) ? next : []);
      if (again.current) read();
    };
    listConflicts().then(settle, () => settle([]));
  }, []);

  const refreshConflicts = useCallback(() => {
    if (inFlight.current) again.current = true;
    else read();
  }, [read]);

  return { conflicts, refreshConflicts };
}
