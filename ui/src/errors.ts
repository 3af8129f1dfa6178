import type { CommandError } from "./types";

export const ACTION_FAILED = "L'opération a échoué.";

/** An error as the page shows it: one sentence, and the technical detail under "Détails". */
export interface PageError {
  message: string;
  detail: string | null;
}

/** The `message` of an error value when it has one, else the fallback. */
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === "object" && error !== null && "message" in error) {
    const { message } = error as { message: unknown };
    if (typeof message === "string" && message !== "") return message;
  }
  return fallback;
}

/** The `detail` of an error value when it is a non-empty text, else null. */
export function errorDetail(error: unknown): string | null {
  if (typeof error === "object" && error !== null && "detail" in error) {
    const { detail } = error as { detail: unknown };
    if (typeof detail === "string" && detail !== "") return detail;
  }
  return null;
}

/** The sentence and the detail of an error value, the fallback sentence when it has none. */
export function pageError(error: unknown, fallback: string): PageError {
  return { message: errorText(error, fallback), detail: errorDetail(error) };
}

export function errorCode(error: unknown): string | undefined {
  if (typeof error === "object" && error !== null && "code" in error) {
    const { code } = error as Partial<CommandError>;
    return typeof code === "string" ? code : undefined;
  }
  return undefined;
}
