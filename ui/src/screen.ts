import type { Session } from "./types";

export type ScreenName = "loading" | "pairing" | "setup" | "dashboard";

const present = (value: string | null | undefined): boolean =>
  typeof value === "string" && value !== "";

/** Which screen the page shows for a session record (none while it is still loading). */
export function screenFor(session: Session | null): ScreenName {
  if (session === null) return "loading";
  if (!session.connected) return "pairing";
  if (!present(session.syncZone) || !present(session.syncRoot)) return "setup";
  return "dashboard";
}

/** The household line shown above the titles. */
export function householdLine(session: Session): string {
  return present(session.org) ? `Foyer ${session.org}` : "Votre foyer";
}
