import { Card } from "./Card";
import { ErrorLine } from "./ErrorLine";
import { PairingButtons } from "./PairingButtons";
import type { ScreenProps } from "./screenProps";
import { usePairing } from "./usePairing";

/** Connects this computer to an account through the user's browser. */
export function PairingScreen({ error, setSession }: ScreenProps) {
  const pairing = usePairing(setSession);
  return (
    <Card>
      <p className="kicker">Application de bureau</p>
      <h1 className="title">Ombrix</h1>
      <p className="lede">
        Le coffre-fort documentaire de votre foyer, synchronisé sur cet ordinateur — en ligne comme
        hors ligne.
      </p>
      <PairingButtons pairing={pairing} label="Connecter cet ordinateur" />
      <ErrorLine error={pairing.error ?? error} />
      <p className="foot">
        Une page Ombrix s'ouvre dans votre navigateur pour autoriser cet appareil. Aucun mot de
        passe n'est transmis à l'application.
      </p>
    </Card>
  );
}
