import { connectWithBrowser } from "../bridge";
import { Card } from "./Card";
import { ErrorLine } from "./ErrorLine";
import type { ScreenProps } from "./screenProps";

/** Connects this computer to an account through the user's browser. */
export function PairingScreen({ busy, error, runAction, setSession }: ScreenProps) {
  const pairing = busy === "pairing";
  const connect = () =>
    runAction("pairing", async () => {
      setSession(await connectWithBrowser());
    });
  return (
    <Card>
      <p className="kicker">Application de bureau</p>
      <h1 className="title">Ombrix</h1>
      <p className="lede">
        Le coffre-fort documentaire de votre foyer, synchronisé sur cet ordinateur — en ligne comme
        hors ligne.
      </p>
      <button type="button" className="cta" disabled={pairing} onClick={connect}>
        {pairing ? "Autorisez dans le navigateur…" : "Connecter cet ordinateur"}
      </button>
      <ErrorLine error={error} />
      <p className="foot">
        Une page Ombrix s'ouvre dans votre navigateur pour autoriser cet appareil. Aucun mot de
        passe n'est transmis à l'application.
      </p>
    </Card>
  );
}
