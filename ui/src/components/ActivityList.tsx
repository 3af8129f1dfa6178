import { clockText } from "../format";
import type { Activity } from "../types";

/** From the activity kind to the text of its tag; the kind is also the tag's class. */
export const ACTIVITY_LABELS: Record<string, string> = {
  downloaded: "reçu",
  uploaded: "envoyé",
  moved: "renommé",
  folder: "dossier",
  removed: "supprimé ici",
  pushed: "supprimé du coffre",
  conflict: "conflit — votre version est à côté",
  failed: "échec — réessayé à la prochaine passe",
};

/** Recent activity, newest first; lines are keyed by their time and path. */
export function ActivityList({ activity }: { activity: Activity[] }) {
  if (activity.length === 0) {
    return (
      <p className="foot">
        Rien n'a bougé depuis l'ouverture de la fenêtre. Le coffre est relu chaque minute, et à
        chaque fois que vous touchez au dossier.
      </p>
    );
  }
  const seen = new Map<string, number>();
  return (
    <ul className="activity-list" tabIndex={0} aria-label="Activité récente">
      {activity.map((record) => {
        const base = `${record.at}:${record.path}`;
        const repeat = seen.get(base) ?? 0;
        seen.set(base, repeat + 1);
        return (
          <li key={repeat === 0 ? base : `${base}#${repeat}`} className="activity-line">
            <span className={`tag ${record.kind}`}>
              {ACTIVITY_LABELS[record.kind] ?? record.kind}
            </span>
            <span className="activity-name" title={record.path}>
              {record.name}
            </span>
            <time dateTime={new Date(record.at * 1000).toISOString()}>{clockText(record.at)}</time>
          </li>
        );
      })}
    </ul>
  );
}
