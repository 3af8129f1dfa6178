/*
 * The script the desktop shell injects into the window before the page's own (built on its own
 * by vite.bridge.config.ts into dist/bridge.js, which the native build embeds). It defines
 * `window.__OMBRIX__`, the only surface the page codes against (commands, events and the shell
 * services), over WebKit's "ombrix" script message handler.
 *
 * Requests go out as the JSON text {id, cmd, args}; the native side answers each with
 * `__OMBRIX_BRIDGE__.resolve(id, ok, value)` and sends events as
 * `__OMBRIX_BRIDGE__.dispatch(event, payload)`. A rejected promise carries {code, message}.
 */
import type { OmbrixShell } from "../bridge";
import type { Events, ServiceName, Services } from "../contract";

/** WebKit's script message handler, as the window sees it. */
export interface MessageHandler {
  postMessage(message: string): void;
}

/** What the native side calls back into. */
export interface NativeCallbacks {
  resolve(id: number, ok: boolean, value: unknown): void;
  dispatch(event: string, payload: unknown): void;
}

export interface EventMessage {
  event: string;
  payload: unknown;
}

/** The whole object the shell defines: what the page uses and the services it does not. */
export interface InjectedShell extends OmbrixShell {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
  services: OmbrixShell["services"] & {
    event: { emit(event: string, payload?: unknown): Promise<unknown> };
    app: { getName(): Promise<unknown>; getIdentifier(): Promise<unknown> };
    window: Record<
      | "title"
      | "innerSize"
      | "outerPosition"
      | "isVisible"
      | "isMaximized"
      | "isMinimized"
      | "isFocused"
      | "toggleMaximize",
      () => Promise<unknown>
    >;
    log: { write(level: unknown, message: unknown): Promise<unknown> };
    notification: {
      isPermissionGranted(): Promise<unknown>;
      requestPermission(): Promise<unknown>;
      sendNotification(options: unknown): Promise<unknown>;
    };
  };
}

interface ShellWindow {
  __OMBRIX__?: unknown;
  webkit?: { messageHandlers?: { ombrix?: MessageHandler } };
}

interface Waiting {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

interface Listener {
  event: string;
  handler(message: EventMessage): void;
}

/** Defines `__OMBRIX__` and `__OMBRIX_BRIDGE__` on `target`, once (a second call does nothing). */
export function installShell(target: Window): void {
  const host = target as unknown as ShellWindow;
  if (host.__OMBRIX__) return;
  const handler = host.webkit && host.webkit.messageHandlers && host.webkit.messageHandlers.ombrix;
  const pending = new Map<number, Waiting>();
  const listeners = new Map<number, Listener>();
  let nextId = 1;

  function call(cmd: string, args?: unknown): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        // Without the handler this throws, and the call is refused like any failed post.
        (handler as MessageHandler).postMessage(
          JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }),
        );
      } catch (error) {
        pending.delete(id);
        reject({ code: "refused", message: String(error) });
      }
    });
  }

  const callbacks: NativeCallbacks = {
    resolve(id, ok, value) {
      const waiting = pending.get(id);
      if (!waiting) return;
      pending.delete(id);
      if (ok) waiting.resolve(value);
      else waiting.reject(value);
    },
    dispatch(event, payload) {
      for (const listener of Array.from(listeners.values())) {
        if (listener.event !== event) continue;
        try {
          listener.handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(target, "__OMBRIX_BRIDGE__", { value: Object.freeze(callbacks) });

  async function listen(event: string, listener: (message: EventMessage) => void) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler: listener });
    try {
      await call("event:listen", { event: String(event), id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return id;
  }

  async function unlisten(id: number) {
    listeners.delete(id);
    await call("event:unlisten", { id });
  }

  const noArgs = (name: string) => () => call(name);
  // A service the page uses: its answer is the one the contract describes (the native side is
  // checked against it).
  const described =
    <S extends ServiceName>(name: S) =>
    (args?: Services[S]["args"]) =>
      call(name, args === undefined ? {} : args) as Promise<Services[S]["result"]>;

  const shell: InjectedShell = {
    invoke: (cmd, args) => call(cmd, args),
    listen,
    unlisten,
    services: Object.freeze({
      event: Object.freeze({
        emit: (event: string, payload?: unknown) =>
          call("event:emit", { event, payload: payload === undefined ? null : payload }),
      }),
      dialog: Object.freeze({ openFolder: described("dialog:openFolder") }),
      path: Object.freeze({ homeDir: () => described("path:homeDir")() }),
      opener: Object.freeze({ open: (target: string) => described("opener:open")({ target }) }),
      app: Object.freeze({
        getVersion: () => described("app:getVersion")(),
        getName: noArgs("app:getName"),
        getIdentifier: noArgs("app:getIdentifier"),
      }),
      window: Object.freeze({
        title: noArgs("window:title"),
        innerSize: noArgs("window:innerSize"),
        outerPosition: noArgs("window:outerPosition"),
        isVisible: noArgs("window:isVisible"),
        isMaximized: noArgs("window:isMaximized"),
        isMinimized: noArgs("window:isMinimized"),
        isFocused: noArgs("window:isFocused"),
        toggleMaximize: noArgs("window:toggleMaximize"),
      }),
      log: Object.freeze({
        write: (level: unknown, message: unknown) => call("log:write", { level, message }),
      }),
      notification: Object.freeze({
        isPermissionGranted: noArgs("notification:isPermissionGranted"),
        requestPermission: noArgs("notification:requestPermission"),
        sendNotification: (options: unknown) => call("notification:send", options),
      }),
      process: Object.freeze({ restart: () => described("process:restart")() }),
      updater: Object.freeze({
        check: () => described("updater:check")(),
        // Progress comes back as events of a name of its own, listened to for this call only.
        downloadAndInstall: async (onEvent: (event: Events["updater:progress:*"]) => void) => {
          const event = "updater:progress:" + nextId++;
          const listening =
            typeof onEvent === "function"
              ? await listen(event, (message) =>
                  onEvent(message.payload as Events["updater:progress:*"]),
                )
              : null;
          try {
            return await described("updater:downloadAndInstall")({ event });
          } finally {
            if (listening !== null) await unlisten(listening).catch(() => {});
          }
        },
      }),
    }),
  };
  Object.defineProperty(target, "__OMBRIX__", { value: Object.freeze(shell) });
}
