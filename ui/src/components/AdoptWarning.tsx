/** Offers to take over a folder that already mirrors another account. */
export function AdoptWarning({
  reason,
  disabled,
  onConfirm,
}: {
  reason: string;
  disabled: boolean;
  onConfirm: () => void;
}) {
  return (
    <div className="warn" role="alert">
      <p>{reason}</p>
      <button type="button" className="ghost" disabled={disabled} onClick={onConfirm}>
        Utiliser ce dossier quand même
      </button>
    </div>
  );
}
