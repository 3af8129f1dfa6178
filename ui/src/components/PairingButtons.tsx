import type { Pairing } from "./usePairing";

export interface PairingButtonsProps {
  pairing: Pairing;
  /** The button's label while no attempt is under way ("Connecter cet ordinateur", …). */
  label: string;
  /** Another action is under way: no attempt starts meanwhile. */
  disabled?: boolean;
}

/**
 * The button that pairs this computer through the browser, which waits while the browser is
 * expected back, and "Annuler" beside it meanwhile.
 */
export function PairingButtons({ pairing, label, disabled = false }: PairingButtonsProps) {
  return (
    <>
      <button
        type="button"
        className="cta"
        disabled={pairing.waiting || disabled}
        onClick={pairing.start}
      >
        {pairing.waiting ? "Autorisez dans le navigateur…" : label}
      </button>
      {pairing.waiting ? (
        <button type="button" className="ghost" onClick={pairing.cancel}>
          Annuler
        </button>
      ) : null}
    </>
  );
}
