/** The technical detail of an error, folded under "Détails"; its text can be selected and copied. */
export function Details({ detail }: { detail: string | null | undefined }) {
  if (!detail) return null;
  return (
    <details className="details">
      <summary>Détails</summary>
      <pre className="detail-text">{detail}</pre>
    </details>
  );
}
