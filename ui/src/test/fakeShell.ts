// A stand-in for the desktop shell in component tests: commands answer from a table the test
// gives, events are sent by the test, and every call is recorded.
import { vi } from "vitest";
import type { OmbrixShell } from "../bridge";
import type { Events, Services } from "../contract";

type Handler = (args: Record<string, unknown>) => unknown;

export interface TestShell {
  shell: OmbrixShell;
  invoke: ReturnType<typeof vi.fn>;
  unlisten: ReturnType<typeof vi.fn>;
  openFolder: ReturnType<typeof vi.fn>;
  homeDir: ReturnType<typeof vi.fn>;
  getVersion: ReturnType<typeof vi.fn>;
  /** The updater's check; by default it never answers, so the strip stays checking. */
  check: ReturnType<typeof vi.fn>;
  /** The updater's download and install; by default it never answers. */
  downloadAndInstall: ReturnType<typeof vi.fn>;
  restart: ReturnType<typeof vi.fn>;
  /** Sends an event to every live subscription of that name. */
  emit(event: string, payload: unknown): void;
  /** Names of the subscriptions still live. */
  live(): string[];
  /** Arguments of every call of one command, in order. */
  calls(cmd: string): Record<string, unknown>[];
}

/** A promise the test settles by hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Installs the stand-in on window. A command missing from the table rejects with
 * {code: "unknown_command"}; a handler that throws rejects with what it threw.
 */
export function installShell(commands: Record<string, Handler>): TestShell {
  const listeners = new Map<number, { event: string; handler: (message: unknown) => void }>();
  let nextId = 1;
  const invoke = vi.fn(async (cmd: string, args: object) => {
    const handler = commands[cmd];
    if (!handler) throw { code: "unknown_command", message: `unknown ${cmd}` };
    return handler(args as Record<string, unknown>);
  });
  const unlisten = vi.fn((id: number) => {
    listeners.delete(id);
  });
  const openFolder = vi.fn(
    async (): Promise<Services["dialog:openFolder"]["result"]> => "/home/test/Coffre",
  );
  const homeDir = vi.fn(async () => "/home/test");
  const getVersion = vi.fn(async (): Promise<string> => "0.2.0");
  const check = vi.fn((): Promise<Services["updater:check"]["result"]> => new Promise(() => {}));
  const downloadAndInstall = vi.fn<
    (onEvent: (event: Events["updater:progress:*"]) => void) => Promise<null>
  >(() => new Promise(() => {}));
  const restart = vi.fn(async () => null);
  const shell: OmbrixShell = {
    invoke,
    async listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten,
    services: {
      dialog: { openFolder },
      path: { homeDir },
      opener: { open: vi.fn(async () => null) },
      app: { getVersion },
      updater: { check, downloadAndInstall },
      process: { restart },
    },
  };
  window.__OMBRIX__ = shell;
  return {
    shell,
    invoke,
    unlisten,
    openFolder,
    homeDir,
    getVersion,
    check,
    downloadAndInstall,
    restart,
    emit(event, payload) {
      for (const { event: name, handler } of [...listeners.values()]) {
        if (name === event) handler({ event, payload });
      }
    },
    live: () => [...listeners.values()].map((l) => l.event),
    calls: (cmd) =>
      invoke.mock.calls
        .filter(([name]) => name === cmd)
        .map(([, args]) => args as Record<string, unknown>),
  };
}

export const DASHBOARD_SESSION = {
  connected: true,
  org: "Martin",
  syncZone: "/Famille",
  syncRoot: "/home/test/Coffre",
};
