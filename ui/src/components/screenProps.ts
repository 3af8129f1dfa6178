import type { PageError } from "../errors";
import type { BusyKey, RunAction, Session } from "../types";

/** What `App` hands to every screen. */
export interface ScreenProps {
  session: Session;
  busy: BusyKey | null;
  error: PageError | null;
  runAction: RunAction;
  setSession: (session: Session) => void;
}
