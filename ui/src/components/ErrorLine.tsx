import type { PageError } from "../errors";
import { Details } from "./Details";

/** The last failed action under the buttons: its sentence, then its detail folded. */
export function ErrorLine({ error }: { error: PageError | null }) {
  if (!error) return null;
  return (
    <div className="error-block">
      <p className="error" role="alert">
        {error.message}
      </p>
      <Details detail={error.detail} />
    </div>
  );
}
