import type { BusyKey, RunAction, Session } from "../types";

/** What `App` hands to every screen. */
export interface ScreenProps {
  session: Session;
  busy: BusyKey | null;
  error: string | null;
  runAction: RunAction;
  setSession: (session: Session) => void;
}
