import { useCallback, useEffect, useRef, useState } from "react";
import { cancelPairing, connectWithBrowser } from "../bridge";
import { ACTION_FAILED, pageError, type PageError } from "../errors";
import type { Session } from "../types";

export interface Pairing {
  /** True while the browser is expected to come back. */
  waiting: boolean;
  /** Why the last attempt failed; null after a success or a cancel. */
  error: PageError | null;
  start: () => void;
  /** Gives up the attempt under way: the native side ends it, the button is usable again now. */
  cancel: () => void;
}

/**
 * One browser pairing at a time, with its own state rather than the page's busy key: "Annuler"
 * frees the screen at once, and the answer of an attempt given up (its cancellation) is ignored.
 */
export function usePairing(setSession: (session: Session) => void): Pairing {
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<PageError | null>(null);
  const attempt = useRef(0);
  useEffect(
    () => () => {
      // The screen goes (the session changed): a later answer has no one to tell.
      attempt.current += 1;
    },
    [],
  );

  const start = useCallback(() => {
    const mine = ++attempt.current;
    setWaiting(true);
    setError(null);
    connectWithBrowser().then(
      (session) => {
        if (mine !== attempt.current) return;
        setWaiting(false);
        setSession(session);
      },
      (failure: unknown) => {
        if (mine !== attempt.current) return;
        setWaiting(false);
        setError(pageError(failure, ACTION_FAILED));
      },
    );
  }, [setSession]);

  const cancel = useCallback(() => {
    attempt.current += 1;
    setWaiting(false);
    setError(null);
    cancelPairing().catch(() => {});
  }, []);

  return { waiting, error, start, cancel };
}
