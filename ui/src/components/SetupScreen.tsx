import { useEffect, useState } from "react";
import { disconnect, listZones, setSyncZone } from "../bridge";
import { householdLine } from "../screen";
import type { Zone } from "../types";
import { AdoptWarning } from "./AdoptWarning";
import { Card } from "./Card";
import { ErrorLine } from "./ErrorLine";
import { useFolderPicker } from "./FolderPicker";
import type { ScreenProps } from "./screenProps";

/** Fixes which zone of the vault is mirrored and which local folder holds the mirror. */
export function SetupScreen({ session, busy, error, runAction, setSession }: ScreenProps) {
  const [zones, setZones] = useState<Zone[] | null>(null);
  const { adoptable, pick } = useFolderPicker(runAction, setSession);
  const zone = session.syncZone ? session.syncZone : null;

  useEffect(() => {
    if (zone !== null) return;
    let live = true;
    listZones().then(
      async (list) => {
        if (!live) return;
        setZones(list);
        const writable = list.filter((z) => z.writable);
        const only = writable.length === 1 ? writable[0] : undefined;
        if (only === undefined) return;
        try {
          const next = await setSyncZone(only.path);
          if (live) setSession(next);
        } catch {
          if (live) setZones([]);
        }
      },
      () => {
        if (live) setZones([]);
      },
    );
    return () => {
      live = false;
    };
  }, [zone, setSession]);

  const working = busy === "folder" || busy === "zone" || busy === "disconnect";
  const writable = zones ? zones.filter((z) => z.writable) : [];
  const showChoice = zone === null && writable.length >= 2;

  const chooseZone = (path: string) =>
    runAction("zone", async () => {
      setSession(await setSyncZone(path));
    });

  return (
    <Card>
      <p className="kicker">{householdLine(session)}</p>
      <h1 className="title">Mettons le coffre en place</h1>
      <div className="account">
        <p className="account-line">
          Connecté au compte <strong>{session.username || "inconnu"}</strong>
          {session.org ? (
            <>
              {" "}
              du foyer <strong>{session.org}</strong>
            </>
          ) : null}
          .
        </p>
        <button
          type="button"
          className="ghost quiet"
          disabled={working}
          onClick={() =>
            runAction("disconnect", async () => {
              setSession(await disconnect());
            })
          }
        >
          Ce n'est pas moi
        </button>
      </div>
      {showChoice ? (
        <>
          <p className="lede">Quelle partie du coffre voulez-vous garder sur cet ordinateur ?</p>
          <div className="choices">
            {writable.map((z) => (
              <button
                key={z.path}
                type="button"
                className="choice"
                disabled={working}
                onClick={() => chooseZone(z.path)}
              >
                {z.name}
              </button>
            ))}
          </div>
        </>
      ) : (
        <>
          <p className="lede">
            Choisissez le dossier de cet ordinateur qui sera le miroir du coffre. Ce qui entre dans
            ce dossier monte dans le coffre ; ce qui arrive dans le coffre descend ici.
          </p>
          <button
            type="button"
            className="cta"
            disabled={working || zone === null}
            onClick={() => pick(false)}
          >
            {working ? "Un instant…" : "Choisir le dossier…"}
          </button>
        </>
      )}
      {adoptable && (
        <AdoptWarning
          reason={adoptable.reason}
          disabled={working}
          onConfirm={() => pick(true, adoptable.path)}
        />
      )}
      <ErrorLine error={error} />
      <p className="foot">
        Rien n'est envoyé tant que vous n'avez pas choisi. Vos fichiers restent sur cette machine.
      </p>
    </Card>
  );
}
