import { useCallback, useEffect, useRef, useState } from "react";
import { appVersion, checkForUpdate, downloadAndInstallUpdate, restartApp } from "../bridge";
import type { UpdateOffer } from "../types";

/** How often the strip checks again while it is shown: 6 hours. */
export const UPDATE_CHECK_INTERVAL = 6 * 60 * 60 * 1000;

/**
 * The strip's state. It starts as checking: showing the strip starts the first check, so there is
 * no idle moment to show.
 */
export type UpdateState =
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "available"; offer: UpdateOffer }
  | { kind: "installing"; percent: number | null }
  | { kind: "installed" }
  /** This build does not update itself (no update address or key): said once, never checked. */
  | { kind: "disabled"; message: string }
  /** A failed check (the server, shown as unreachable) or a failed install (its reason shown). */
  | { kind: "error"; during: "check" | "install"; message: string };

/** The code of a check refused because this build has no update address or key. */
export const UPDATES_DISABLED = "updates_disabled";

/** What the update strip shows and can do. */
export interface UpdateController {
  /** The running version; empty until (or unless) the shell reports it. */
  version: string;
  state: UpdateState;
  checkNow: () => void;
  /** Installs the offer of the last check (the one the strip shows), then restarts. */
  install: () => void;
}

/** The failure's `code`, when it has one. */
function failureCode(failure: unknown): string | null {
  if (typeof failure === "object" && failure !== null && "code" in failure) {
    const { code } = failure as { code: unknown };
    if (typeof code === "string") return code;
  }
  return null;
}

/** The failure's `message`, or its text. */
function failureText(failure: unknown): string {
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    const { message } = failure as { message: unknown };
    if (typeof message === "string") return message;
  }
  return String(failure);
}

/** Received bytes as a rounded percentage (halves up) of the expected total, at most 100. */
export function installPercent(received: number, expected: number): number | null {
  if (expected <= 0) return null;
  return Math.min(100, Math.round((received / expected) * 100));
}

/**
 * The self-update state of the strip. Mounting it asks for the running version and checks at
 * once, then every UPDATE_CHECK_INTERVAL until it unmounts. Only the latest operation's answers
 * change the state, and none after unmounting.
 */
export function useUpdateController(): UpdateController {
  const [version, setVersion] = useState("");
  const [state, setState] = useState<UpdateState>({ kind: "checking" });
  const mounted = useRef(false);
  // Each check or install takes the next number; answers of an older one are dropped.
  const operation = useRef(0);
  const installing = useRef(false);
  // Set once a check says this build does not update itself: no timed check follows.
  const disabled = useRef(false);

  /** Asks the updater; the answer sets the state unless a newer operation began meanwhile. */
  const runCheck = useCallback(() => {
    const id = ++operation.current;
    const settle = (next: UpdateState) => {
      if (mounted.current && id === operation.current) setState(next);
    };
    checkForUpdate().then(
      (offer) => settle(offer ? { kind: "available", offer } : { kind: "current" }),
      (failure: unknown) => {
        if (failureCode(failure) === UPDATES_DISABLED) {
          disabled.current = true;
          settle({ kind: "disabled", message: failureText(failure) });
        } else {
          settle({ kind: "error", during: "check", message: failureText(failure) });
        }
      },
    );
  }, []);

  const checkNow = useCallback(() => {
    setState({ kind: "checking" });
    runCheck();
  }, [runCheck]);

  const install = useCallback(() => {
    if (installing.current) return;
    installing.current = true;
    const id = ++operation.current;
    const settle = (next: UpdateState) => {
      if (mounted.current && id === operation.current) setState(next);
    };
    let expected = 0;
    let received = 0;
    setState({ kind: "installing", percent: null });
    downloadAndInstallUpdate((event) => {
      if (event.kind === "started") {
        expected = event.contentLength ?? 0;
      } else if (event.kind === "progress") {
        received += event.chunkLength;
        settle({ kind: "installing", percent: installPercent(received, expected) });
      } else {
        settle({ kind: "installed" });
      }
    })
      .then(() => restartApp())
      .catch((failure: unknown) => {
        installing.current = false;
        settle({ kind: "error", during: "install", message: failureText(failure) });
      });
  }, []);

  useEffect(() => {
    mounted.current = true;
    appVersion().then(
      (answer) => {
        if (mounted.current && typeof answer === "string") setVersion(answer);
      },
      () => {},
    );
    runCheck(); // the state starts as checking
    // A timed check never interrupts an install under way: the restart follows it.
    const timer = setInterval(() => {
      if (!installing.current && !disabled.current) checkNow();
    }, UPDATE_CHECK_INTERVAL);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, [checkNow, runCheck]);

  return { version, state, checkNow, install };
}
