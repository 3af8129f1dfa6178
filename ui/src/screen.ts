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

/**
 * Where a drive path of the mirrored zone lies in the local folder: the folder followed by the
 * rest of the path after the zone ("/Famille/Notes/a.txt" in "/Famille" mirrored in
 * "/home/a/Coffre" is "/home/a/Coffre/Notes/a.txt"). None for a path outside the zone, or
 * without a zone and a folder.
 */
export function localPathOf(session: Session, path: string): string | null {
  const zone = session.syncZone;
  const root = session.syncRoot;
  if (!present(zone) || !present(root) || !zone || !root) return null;
  const base = zone.endsWith("/") ? zone.slice(0, -1) : zone;
  if (path !== base && !path.startsWith(`${base}/`)) return null;
  const rest = path.slice(base.length);
  const folder = root.endsWith("/") ? root.slice(0, -1) : root;
  return `${folder}${rest}`;
}
