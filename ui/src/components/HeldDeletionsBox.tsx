import type { HeldDeletions } from "../types";

function heldSentence({ side, count }: HeldDeletions): string {
  const one = count === 1;
  if (side === "drive") {
    return one
      ? "1 fichier a été supprimé de ce dossier. Ombrix attend votre accord avant de le supprimer aussi du coffre."
      : `${count} fichiers ont été supprimés de ce dossier. Ombrix attend votre accord avant de les supprimer aussi du coffre.`;
  }
  return one
    ? "1 fichier a disparu du coffre. Ombrix attend votre accord avant de le supprimer aussi de cet ordinateur."
    : `${count} fichiers ont disparu du coffre. Ombrix attend votre accord avant de les supprimer aussi de cet ordinateur.`;
}

/** How many held paths the box names; the rest are counted. */
export const HELD_PATHS_SHOWN = 20;

function HeldPaths({ paths, count }: HeldDeletions) {
  const shown = paths.slice(0, HELD_PATHS_SHOWN);
  const others = count - shown.length;
  if (shown.length === 0) return null;
  return (
    <ul className="held-paths">
      {shown.map((path) => (
        <li key={path}>{path}</li>
      ))}
      {others > 0 ? (
        <li className="held-more">
          et {others} {others === 1 ? "autre" : "autres"}
        </li>
      ) : null}
    </ul>
  );
}

/**
 * Deletions the engine held back and the user has not answered yet: how many on which side, the
 * paths, and the two ways out. A set the user confirmed is being carried out: it is not shown.
 */
export function HeldDeletionsBox({
  held,
  disabled,
  onApply,
  onRestore,
}: {
  held: HeldDeletions[];
  disabled: boolean;
  onApply: () => void;
  onRestore: () => void;
}) {
  const waiting = held.filter((entry) => entry.approved !== true);
  if (waiting.length === 0) return null;
  return (
    <section className="warn held" aria-labelledby="held-title">
      <p id="held-title" className="warn-title">
        Suppression en attente
      </p>
      {waiting.map((entry) => (
        <div key={entry.side}>
          <p>{heldSentence(entry)}</p>
          <HeldPaths {...entry} />
        </div>
      ))}
      <div className="warn-actions">
        <button type="button" className="ghost" disabled={disabled} onClick={onRestore}>
          Restaurer les fichiers
        </button>
        <button type="button" className="ghost" disabled={disabled} onClick={onApply}>
          Appliquer la suppression
        </button>
      </div>
    </section>
  );
}
