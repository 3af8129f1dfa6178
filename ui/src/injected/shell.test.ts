import { describe, expect, it, vi } from "vitest";
import { installShell, type InjectedShell, type NativeCallbacks } from "./shell";

interface Sent {
  id: number;
  cmd: string;
  args: unknown;
}

/** A window of its own with a mock of WebKit's message handler, and the shell installed in it. */
function installed() {
  const sent: Sent[] = [];
  const postMessage = vi.fn((text: string) => {
    sent.push(JSON.parse(text) as Sent);
  });
  const host = { webkit: { messageHandlers: { ombrix: { postMessage } } } } as Record<
    string,
    unknown
  >;
  installShell(host as unknown as Window);
  const shell = host.__OMBRIX__ as InjectedShell;
  const native = host.__OMBRIX_BRIDGE__ as NativeCallbacks;
  const last = () => sent[sent.length - 1] as Sent;
  return { host, shell, native, sent, postMessage, last };
}

describe("the injected shell", () => {
  it("posts {id, cmd, args} and settles each call by its id", async () => {
    const { shell, native, sent } = installed();
    const first = shell.invoke("get_session", {});
    const second = shell.invoke("set_sync_zone", { path: "/Famille" });
    expect(sent).toEqual([
      { id: 1, cmd: "get_session", args: {} },
      { id: 2, cmd: "set_sync_zone", args: { path: "/Famille" } },
    ]);
    native.resolve(2, false, { code: "other", message: "non" });
    native.resolve(1, true, { connected: false });
    await expect(first).resolves.toEqual({ connected: false });
    await expect(second).rejects.toEqual({ code: "other", message: "non" });
    // A second answer for the same id, or one for an unknown id, is ignored.
    expect(() => native.resolve(1, true, null)).not.toThrow();
    native.resolve(99, true, null);
  });

  it("sends {} for absent arguments", () => {
    const { shell, last } = installed();
    void shell.invoke("sync_now");
    expect(last()).toMatchObject({ cmd: "sync_now", args: {} });
  });

  it("refuses a call when the message handler is missing or fails", async () => {
    const host = {} as Record<string, unknown>;
    installShell(host as unknown as Window);
    const failure = await (host.__OMBRIX__ as InjectedShell).invoke("get_session").catch((e) => e);
    expect(failure).toMatchObject({ code: "refused" });
    expect(typeof (failure as { message: unknown }).message).toBe("string");

    const { shell, postMessage } = installed();
    postMessage.mockImplementation(() => {
      throw new Error("plus de fenêtre");
    });
    await expect(shell.invoke("get_session")).rejects.toEqual({
      code: "refused",
      message: "Error: plus de fenêtre",
    });
  });

  it("installs once and freezes what it defines", () => {
    const { host, shell } = installed();
    installShell(host as unknown as Window);
    expect(host.__OMBRIX__).toBe(shell);
    expect(Object.isFrozen(shell)).toBe(true);
    expect(Object.isFrozen(shell.services.updater)).toBe(true);
    expect(Object.isFrozen(host.__OMBRIX_BRIDGE__)).toBe(true);
    expect(() => {
      host.__OMBRIX__ = {};
    }).toThrow();
  });

  it("delivers events to the listeners of that name until they unlisten", async () => {
    const { shell, native, sent } = installed();
    const status = vi.fn();
    const other = vi.fn();
    const listening = shell.listen("sync:status", status);
    expect(sent[0]).toEqual({ id: 2, cmd: "event:listen", args: { event: "sync:status", id: 1 } });
    native.resolve(2, true, null);
    const id = await listening;
    expect(id).toBe(1);
    const otherListening = shell.listen("sync:pass", other);
    native.resolve(4, true, null);
    await otherListening;

    native.dispatch("sync:status", { phase: "idle" });
    expect(status).toHaveBeenCalledWith({ event: "sync:status", payload: { phase: "idle" } });
    expect(other).not.toHaveBeenCalled();

    void shell.unlisten(id);
    expect(sent[sent.length - 1]).toMatchObject({ cmd: "event:unlisten", args: { id: 1 } });
    native.dispatch("sync:status", { phase: "syncing" });
    expect(status).toHaveBeenCalledTimes(1);
  });

  it("keeps delivering when one listener throws, and drops a refused subscription", async () => {
    const { shell, native } = installed();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    const first = shell.listen("sync:status", () => {
      throw new Error("boom");
    });
    native.resolve(2, true, null);
    await first;
    const second = shell.listen("sync:status", after);
    native.resolve(4, true, null);
    await second;
    native.dispatch("sync:status", {});
    expect(after).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledTimes(1);

    const refused = vi.fn();
    const listening = shell.listen("window:reconnect", refused);
    native.resolve(6, false, { code: "refused", message: "non" });
    await expect(listening).rejects.toEqual({ code: "refused", message: "non" });
    native.dispatch("window:reconnect", null);
    expect(refused).not.toHaveBeenCalled();
  });

  it.each([
    {
      name: "path.homeDir",
      run: (s: InjectedShell) => s.services.path.homeDir(),
      cmd: "path:homeDir",
      args: {},
    },
    {
      name: "dialog.openFolder",
      run: (s: InjectedShell) => s.services.dialog.openFolder({ title: "Choisir" }),
      cmd: "dialog:openFolder",
      args: { title: "Choisir" },
    },
    {
      name: "opener.open",
      run: (s: InjectedShell) => s.services.opener.open("https://x.fr"),
      cmd: "opener:open",
      args: { target: "https://x.fr" },
    },
    {
      name: "app.getVersion",
      run: (s: InjectedShell) => s.services.app.getVersion(),
      cmd: "app:getVersion",
      args: {},
    },
    {
      name: "event.emit without payload",
      run: (s: InjectedShell) => s.services.event.emit("x"),
      cmd: "event:emit",
      args: { event: "x", payload: null },
    },
    {
      name: "log.write",
      run: (s: InjectedShell) => s.services.log.write("info", "m"),
      cmd: "log:write",
      args: { level: "info", message: "m" },
    },
    {
      name: "window.isFocused",
      run: (s: InjectedShell) => s.services.window.isFocused(),
      cmd: "window:isFocused",
      args: {},
    },
    {
      name: "notification.sendNotification",
      run: (s: InjectedShell) => s.services.notification.sendNotification({ title: "t" }),
      cmd: "notification:send",
      args: { title: "t" },
    },
    {
      name: "updater.check",
      run: (s: InjectedShell) => s.services.updater.check(),
      cmd: "updater:check",
      args: {},
    },
    {
      name: "process.restart",
      run: (s: InjectedShell) => s.services.process.restart(),
      cmd: "process:restart",
      args: {},
    },
  ])("services: $name posts $cmd", async ({ run, cmd, args }) => {
    const { shell, native, last } = installed();
    const answer = run(shell);
    expect(last()).toEqual({ id: 1, cmd, args });
    native.resolve(1, true, "réponse");
    await expect(answer).resolves.toBe("réponse");
  });

  it("passes the update's progress events to the caller, then stops listening", async () => {
    const { shell, native, sent } = installed();
    const events = vi.fn();
    const install = shell.services.updater.downloadAndInstall(events);
    // The progress event's name is its own: "updater:progress:" and a fresh number.
    expect(sent[0]).toEqual({
      id: 3,
      cmd: "event:listen",
      args: { event: "updater:progress:1", id: 2 },
    });
    native.resolve(3, true, null);
    await vi.waitFor(() => expect(sent).toHaveLength(2));
    expect(sent[1]).toEqual({
      id: 4,
      cmd: "updater:downloadAndInstall",
      args: { event: "updater:progress:1" },
    });
    native.dispatch("updater:progress:1", { event: "Started", data: {} });
    native.dispatch("updater:progress:2", { event: "Finished", data: {} });
    native.resolve(4, false, { code: "other", message: "signature" });
    await vi.waitFor(() => expect(sent).toHaveLength(3));
    expect(sent[2]).toEqual({ id: 5, cmd: "event:unlisten", args: { id: 2 } });
    native.resolve(5, true, null);
    await expect(install).rejects.toEqual({ code: "other", message: "signature" });
    expect(events.mock.calls).toEqual([[{ event: "Started", data: {} }]]);
  });
});
