import { useCallback, useState } from "react";
import { chooseFolder, homeDir, setSyncRoot } from "../bridge";
import { errorCode, errorText } from "../errors";
import type { RunAction, Session } from "../types";

export const FOLDER_DIALOG_TITLE = "Choisissez le dossier du coffre";
const WRONG_OWNER_REASON = "Ce dossier appartient à un autre compte.";

/** A folder refused because it mirrors another account, and the reason to show. */
export interface Adoptable {
  path: string;
  reason: string;
}

/**
 * Choosing the local folder, shared by the set-up screen and the dashboard. Each screen that uses
 * it keeps its own `adoptable`, lost when the screen goes away.
 */
export function useFolderPicker(runAction: RunAction, setSession: (session: Session) => void) {
  const [adoptable, setAdoptable] = useState<Adoptable | null>(null);

  const pick = useCallback(
    (adopt: boolean, path?: string) =>
      runAction("folder", async () => {
        let folder = path;
        if (folder === undefined) {
          const home = await homeDir();
          const chosen = await chooseFolder(FOLDER_DIALOG_TITLE, home);
          if (chosen === null) return;
          folder = chosen;
        }
        try {
          const next = await setSyncRoot(folder, adopt);
          setSession(next);
          setAdoptable(null);
        } catch (failure) {
          if (errorCode(failure) !== "wrong_owner") throw failure;
          setAdoptable({ path: folder, reason: errorText(failure, WRONG_OWNER_REASON) });
        }
      }),
    [runAction, setSession],
  );

  return { adoptable, pick };
}
