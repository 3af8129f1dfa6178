import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { App } from "./App";
import type { Session } from "./types";
import { DASHBOARD_SESSION, deferred, installShell } from "./test/fakeShell";

async function renderDashboard(
  extra: Record<string, (args: Record<string, unknown>) => unknown> = {},
) {
  const shell = installShell({
    get_session: () => DASHBOARD_SESSION,
    get_sync_status: () => ({ phase: "idle", message: "À jour", lastSync: 1_700_000_000 }),
    list_held_deletions: () => [],
    ...extra,
  });
  const view = render(<App />);
  await screen.findByText("Coffre synchronisé");
  await waitFor(() => expect(shell.live()).toHaveLength(4));
  return { shell, view };
}

describe("screen choice", () => {
  const cases: { name: string; session: Session; heading: string }[] = [
    {
      name: "not connected, whatever else it holds",
      session: { connected: false, syncZone: "/Famille", syncRoot: "/home/a" },
      heading: "Ombrix",
    },
    {
      name: "connected without a zone",
      session: { connected: true, syncZone: null, syncRoot: "/home/a" },
      heading: "Mettons le coffre en place",
    },
    {
      name: "connected with an empty zone and a folder",
      session: { connected: true, syncZone: "", syncRoot: "/home/a" },
      heading: "Mettons le coffre en place",
    },
    {
      name: "connected with a zone and no folder",
      session: { connected: true, syncZone: "/Famille" },
      heading: "Mettons le coffre en place",
    },
    {
      name: "connected with a zone and an empty folder",
      session: { connected: true, syncZone: "/Famille", syncRoot: "" },
      heading: "Mettons le coffre en place",
    },
    {
      name: "connected with both",
      session: { connected: true, syncZone: "/Famille", syncRoot: "/home/a" },
      heading: "Coffre synchronisé",
    },
  ];
  it.each(cases)("$name shows “$heading”", async ({ session, heading }) => {
    installShell({
      get_session: () => session,
      get_sync_status: () => ({ phase: "idle" }),
      list_zones: () => new Promise(() => {}),
      list_held_deletions: () => [],
    });
    render(<App />);
    expect(await screen.findByRole("heading", { level: 1 })).toHaveTextContent(heading);
  });

  it("keeps the loading card when get_session fails", async () => {
    const shell = installShell({
      get_session: () => {
        throw { code: "other", message: "non" };
      },
      get_sync_status: () => ({ phase: "idle" }),
    });
    render(<App />);
    await waitFor(() => expect(shell.calls("get_session")).toHaveLength(1));
    await waitFor(() => expect(shell.live()).toHaveLength(4));
    expect(screen.getByText("Chargement…")).toBeInTheDocument();
    expect(screen.queryByRole("heading")).toBeNull();
  });

  it("shows the phase “disabled” when get_sync_status fails", async () => {
    await renderDashboard({
      get_sync_status: () => {
        throw { code: "other", message: "non" };
      },
    });
    expect(screen.getByRole("status")).toHaveTextContent("En attente");
    expect(screen.getByTitle("jamais")).toBeInTheDocument();
  });
});

describe("events", () => {
  it("keeps the newest 40 activity records, newest first", async () => {
    const { shell } = await renderDashboard();
    act(() => {
      for (let i = 1; i <= 41; i++) {
        shell.emit("sync:activity", {
          kind: "uploaded",
          name: `f${i}.txt`,
          path: `/Famille/f${i}.txt`,
          at: 1_700_000_000 + i,
        });
      }
    });
    const items = within(screen.getByRole("list")).getAllByRole("listitem");
    expect(items).toHaveLength(40);
    expect(items[0]).toHaveTextContent("f41.txt");
    expect(items[39]).toHaveTextContent("f2.txt");
    expect(screen.queryByText("f1.txt")).toBeNull();
  });

  it.each([
    { phase: "idle", kept: false },
    { phase: "error", kept: false },
    { phase: "disabled", kept: false },
    { phase: "syncing", kept: true },
  ])("a status event with phase $phase keeps the progress: $kept", async ({ phase, kept }) => {
    const { shell } = await renderDashboard();
    act(() => shell.emit("sync:progress", { name: "a.pdf", direction: "up", done: 5, total: 10 }));
    expect(screen.getByText(/Envoi · a\.pdf/)).toBeInTheDocument();
    act(() => shell.emit("sync:status", { phase, message: null, lastSync: null }));
    expect(screen.queryByText(/Envoi · a\.pdf/) !== null).toBe(kept);
  });

  it("shows the pass's counts while syncing and drops them with a status that is not syncing", async () => {
    const { shell } = await renderDashboard();
    act(() => shell.emit("sync:status", { phase: "syncing", message: null, lastSync: null }));
    act(() =>
      shell.emit("sync:pass", {
        filesTotal: 3,
        filesDone: 1,
        bytesTotal: 2048,
        bytesDone: 1024,
        current: "/Famille/a.pdf",
      }),
    );
    expect(screen.getByText("Fichiers : 1 / 3 · 1,0 Ko / 2,0 Ko")).toBeInTheDocument();
    act(() => shell.emit("sync:status", { phase: "idle", message: null, lastSync: null }));
    expect(screen.queryByText(/Fichiers :/)).toBeNull();
    // A new pass starts without the last one's counts.
    act(() => shell.emit("sync:status", { phase: "syncing", message: null, lastSync: null }));
    expect(screen.queryByText(/Fichiers :/)).toBeNull();
  });

  it("drops its four subscriptions when torn down", async () => {
    const { shell, view } = await renderDashboard();
    view.unmount();
    expect(shell.unlisten.mock.calls.map(([id]) => id).sort()).toEqual([1, 2, 3, 4]);
    expect(shell.live()).toEqual([]);
  });

  it("a status event replaces the badge", async () => {
    const { shell } = await renderDashboard();
    expect(screen.getByRole("status")).toHaveTextContent("À jour");
    act(() => shell.emit("sync:status", { phase: "error", message: "Coffre injoignable" }));
    expect(screen.getByRole("status")).toHaveTextContent("Synchronisation interrompue");
    expect(screen.getByTitle("Coffre injoignable")).toBeInTheDocument();
  });
});

describe("actions", () => {
  const commands = [
    { label: "Synchroniser maintenant", cmd: "sync_now" },
    { label: "Ouvrir le dossier", cmd: "reveal_sync_root" },
    { label: "Déconnecter", cmd: "disconnect" },
  ];
  const failures = [
    {
      error: { code: "network", message: "Le coffre est injoignable." },
      shown: "Le coffre est injoignable.",
    },
    { error: { code: "other" }, shown: "L'opération a échoué." },
    { error: "texte brut", shown: "L'opération a échoué." },
  ];
  const table = commands.flatMap((c) => failures.map((f) => ({ ...c, ...f })));

  it.each(table)(
    "$cmd failing with $error shows “$shown”",
    async ({ label, cmd, error, shown }) => {
      const user = userEvent.setup();
      const { shell } = await renderDashboard({
        [cmd]: () => {
          throw error;
        },
      });
      await user.click(screen.getByRole("button", { name: label }));
      expect(await screen.findByRole("alert")).toHaveTextContent(shown);
      expect(shell.calls(cmd)).toEqual([{}]);
      // The next action clears the line first.
      const next = deferred<null>();
      shell.invoke.mockImplementationOnce(() => next.promise);
      await user.click(screen.getByRole("button", { name: "Ouvrir le dossier" }));
      expect(screen.queryByRole("alert")).toBeNull();
      await act(async () => next.resolve(null));
    },
  );

  it("shows pairing as soon as disconnect answers a disconnected session", async () => {
    const user = userEvent.setup();
    await renderDashboard({
      disconnect: () => ({ connected: false, syncZone: "/Famille", syncRoot: "/home/test/Coffre" }),
    });
    await user.click(screen.getByRole("button", { name: "Déconnecter" }));
    expect(await screen.findByRole("button", { name: "Connecter cet ordinateur" })).toBeEnabled();
  });

  it("disables the other actions while one runs, but not “Ouvrir le dossier”", async () => {
    const user = userEvent.setup();
    const pending = deferred<null>();
    await renderDashboard({ sync_now: () => pending.promise });
    await user.click(screen.getByRole("button", { name: "Synchroniser maintenant" }));
    expect(screen.getByRole("button", { name: "Synchroniser maintenant" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Changer de dossier…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Déconnecter" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Ouvrir le dossier" })).toBeEnabled();
    await act(async () => pending.resolve(null));
    expect(screen.getByRole("button", { name: "Déconnecter" })).toBeEnabled();
  });
});

describe("settings", () => {
  it("“Réglages” opens the panel over the dashboard and “Retour” comes back to it", async () => {
    const user = userEvent.setup();
    const { shell } = await renderDashboard({
      get_sync_options: () => ({
        pauseOnMetered: true,
        maxDownloadKiBps: 512,
        maxUploadKiBps: null,
        deletionGuardPercent: 50,
        transferConcurrency: 4,
      }),
      list_excluded_folders: () => [],
      get_autostart: () => ({ enabled: false }),
      list_dir: () => [],
    });
    await user.click(screen.getByRole("button", { name: "Réglages" }));
    expect(await screen.findByRole("heading", { name: "Réglages" })).toBeInTheDocument();
    expect(await screen.findByDisplayValue("512")).toBeInTheDocument();
    expect(shell.calls("list_dir")).toEqual([{ path: "/Famille" }]);
    // Events still reach the page meanwhile.
    expect(shell.live()).toHaveLength(4);
    await user.click(screen.getByRole("button", { name: "Retour" }));
    expect(await screen.findByText("Coffre synchronisé")).toBeInTheDocument();
  });
});
