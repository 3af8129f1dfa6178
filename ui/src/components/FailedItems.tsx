import { clockText } from "../format";
import type { FailedItem } from "../types";
import { Details } from "./Details";
import { failedCountText } from "./StatusBadge";

export interface FailedItemsProps {
  items: FailedItem[];
  retryDisabled: boolean;
  onRetry: () => void;
  onReveal: () => void;
}

/**
 * The items the last pass could not sync: path, reason in words and last try, each with its
 * detail folded, then "Réessayer" (a pass now) and "Ouvrir le dossier".
 */
export function FailedItems({ items, retryDisabled, onRetry, onReveal }: FailedItemsProps) {
  if (items.length === 0) return null;
  return (
    <section className="failed-box" aria-labelledby="failed-title">
      <p id="failed-title" className="failed-title">
        {failedCountText(items.length)} — les autres fichiers sont à jour
      </p>
      <ul className="failed-list" aria-label="Fichiers en échec">
        {items.map((item) => (
          <li key={item.path} className="failed-item">
            <div className="failed-head">
              <span className="failed-path">{item.path}</span>
              <time dateTime={new Date(item.at).toISOString()}>
                {clockText(Math.floor(item.at / 1000))}
              </time>
            </div>
            <p className="failed-reason">{item.message}</p>
            <Details detail={item.detail} />
          </li>
        ))}
      </ul>
      <div className="failed-actions">
        <button type="button" className="ghost" disabled={retryDisabled} onClick={onRetry}>
          Réessayer
        </button>
        <button type="button" className="ghost" onClick={onReveal}>
          Ouvrir le dossier
        </button>
      </div>
    </section>
  );
}
