import type { CommandError } from "./types";

export const ACTION_FAILED = "L'opération a échoué.";

/** The `message` of an error value when it has one, else the fallback. */
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === "object" && error !== null && "message" in error) {
    const { message } = error as { message: unknown };
    if (typeof message === "string" && message !== "") return message;
  }
  return fallback;
}

export function errorCode(error: unknown): string | undefined {
  if (typeof error === "object" && error !== null && "code" in error) {
    const { code } = error as Partial<CommandError>;
    return typeof code === "string" ? code : undefined;
  }
  return undefined;
}
