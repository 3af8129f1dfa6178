import type { ReactNode } from "react";
import { ProgressBar } from "./ProgressBar";
import { useUpdateController, type UpdateState } from "./UpdateController";

/** What follows the version on the foot line. */
function footSuffix(state: UpdateState): string {
  switch (state.kind) {
    case "checking":
      return " · recherche d'une mise à jour…";
    case "current":
      return " · à jour";
    case "disabled":
      return ` · ${state.message}`;
    case "error":
      return state.during === "check"
        ? " · mise à jour injoignable"
        : " · mise à jour non installée";
    default:
      return "";
  }
}

/** The install's progress: the line and a bar filled to the percentage (empty without one). */
function Installing({ percent }: { percent: number | null }) {
  return (
    <>
      <p>
        Installation…
        {percent !== null && (
          <>
            {" "}
            <b>{percent} %</b>
          </>
        )}
      </p>
      <ProgressBar label="Installation de la mise à jour" percent={percent} />
    </>
  );
}

/**
 * The update strip at the foot of the dashboard: the running version and a check button, an
 * offer with its install button, or the install's progress; why an install failed; or, in a build
 * without an update address or key, that updates are off. The text sits in one polite live
 * region that stays in place across states, so that each change is read out.
 */
export function UpdateBanner() {
  const { version, state, checkNow, install } = useUpdateController();

  let text: ReactNode;
  let control: ReactNode = null;
  let foot = false;
  if (state.kind === "available") {
    text = (
      <p>
        Ombrix <b>{state.offer.version}</b> est disponible — vous avez la {version}.
      </p>
    );
    control = (
      <button type="button" className="ghost" onClick={install}>
        Mettre à jour et redémarrer
      </button>
    );
  } else if (state.kind === "installing") {
    text = <Installing percent={state.percent} />;
  } else {
    foot = true;
    text = (
      <>
        <p>
          Ombrix {version}
          {footSuffix(state)}
        </p>
        {state.kind === "error" && state.during === "install" && (
          <p className="update-reason">{state.message}</p>
        )}
      </>
    );
    // A build that does not update itself has nothing to check.
    control =
      state.kind === "disabled" ? null : (
        <button
          type="button"
          className="ghost quiet"
          disabled={state.kind === "checking"}
          onClick={checkNow}
        >
          Vérifier
        </button>
      );
  }

  return (
    <div className="update">
      <div className={foot ? "update-text foot" : "update-text"} aria-live="polite" aria-atomic>
        {text}
      </div>
      {control}
    </div>
  );
}
