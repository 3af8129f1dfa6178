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

/** Deletions the engine held back: how many on which side, and the two ways out. */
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
  if (held.length === 0) return null;
  return (
    <section className="warn held" aria-labelledby="held-title">
      <p id="held-title" className="warn-title">
        Suppression en attente
      </p>
      {held.map((entry) => (
        <p key={entry.side}>{heldSentence(entry)}</p>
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
