import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { dashboardProps } from "../test/dashboardProps";
import { DASHBOARD_SESSION, deferred, installShell } from "../test/fakeShell";
import type { SyncStatus } from "../types";
import { DashboardScreen } from "./DashboardScreen";

const idle: SyncStatus = { phase: "idle", message: "À jour", lastSync: 1_700_000_000 };
const pausedBy = (reason: string, until: number | null = null): SyncStatus => ({
  phase: "idle",
  message: "Synchronisation en pause",
  lastSync: 1_700_000_000,
  paused: { until, reason },
});

/** The page with a status the test changes, and pause commands that answer it. */
function installPause(first: SyncStatus, extra: Record<string, () => unknown> = {}) {
  let status = first;
  const shell = installShell({
    get_session: () => DASHBOARD_SESSION,
    get_sync_status: () => status,
    list_held_deletions: () => [],
    list_conflicts: () => [],
    ...extra,
  });
  return {
    shell,
    /** The native side's status changes and is published. */
    publish(next: SyncStatus) {
      status = next;
      act(() => shell.emit("sync:status", next));
    },
  };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("pause control", () => {
  it.each<{ name: string; status: SyncStatus; badge: string; label: string; control: string }>([
    { name: "running", status: idle, badge: "ok", label: "À jour", control: "Suspendre" },
    {
      name: "paused by the user",
      status: pausedBy("user"),
      badge: "paused",
      label: "En pause",
      control: "Reprendre",
    },
    {
      name: "paused by a metered connection",
      status: pausedBy("metered"),
      badge: "paused",
      label: "En pause",
      control: "Suspendre",
    },
    {
      name: "paused while a pass was being stopped",
      status: { ...pausedBy("user"), phase: "syncing" },
      badge: "paused",
      label: "En pause",
      control: "Reprendre",
    },
    {
      name: "paused after a failed pass: the failure stays in view",
      status: { ...pausedBy("user"), phase: "error", message: "Réseau" },
      badge: "bad",
      label: "Synchronisation interrompue",
      control: "Reprendre",
    },
  ])("$name: badge $badge, “$control”", ({ status, badge, label, control }) => {
    installShell({});
    render(<DashboardScreen {...dashboardProps({ status })} />);
    const shown = screen.getByRole("status");
    expect(shown).toHaveClass("badge", badge);
    expect(shown).toHaveTextContent(label);
    expect(screen.getByRole("button", { name: control })).toBeEnabled();
    const other = control === "Reprendre" ? "Suspendre" : "Reprendre";
    expect(screen.queryByRole("button", { name: other })).toBeNull();
  });

  it.each<{ name: string; status: SyncStatus; line: string | null; pass: string | null }>([
    { name: "running", status: idle, line: null, pass: "À jour" },
    {
      name: "until resumed",
      status: pausedBy("user"),
      line: "Synchronisation en pause jusqu'à ce que vous la repreniez",
      pass: null,
    },
    {
      name: "metered",
      status: pausedBy("metered"),
      line: "Synchronisation en pause : connexion limitée (réseau mesuré)",
      pass: null,
    },
    {
      name: "a failure while paused keeps its own message",
      status: { ...pausedBy("user"), phase: "error", message: "Réseau coupé" },
      line: "Synchronisation en pause jusqu'à ce que vous la repreniez",
      pass: "Réseau coupé",
    },
  ])("line and “Dernière passe”: $name", ({ status, line, pass }) => {
    installShell({});
    const { container } = render(<DashboardScreen {...dashboardProps({ status })} />);
    const note = container.querySelector(".paused-text");
    if (line === null) expect(note).toBeNull();
    else expect(note).toHaveTextContent(line);
    const row = screen.queryByText("Dernière passe");
    if (pass === null) expect(row).toBeNull();
    else expect(row?.nextSibling).toHaveTextContent(pass);
  });

  it("says until when a timed pause runs, in local time", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 11, 16, 14, 0));
    installShell({});
    const until = new Date(2026, 11, 16, 16, 0).getTime();
    const { container } = render(
      <DashboardScreen {...dashboardProps({ status: pausedBy("user", until) })} />,
    );
    expect(container.querySelector(".paused-text")).toHaveTextContent(
      "Synchronisation en pause jusqu'à 16:00",
    );
  });

  it.each<{ choice: string; minutes: number | null }>([
    { choice: "30 min", minutes: 30 },
    { choice: "2 h", minutes: 120 },
    { choice: "jusqu'à demain", minutes: 9 * 60 + 30 },
    { choice: "jusqu'à reprise", minutes: null },
  ])("“Suspendre” then “$choice” pauses for $minutes minutes", async ({ choice, minutes }) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 11, 16, 22, 30));
    const user = userEvent.setup();
    const page = installPause(idle, {
      pause_sync: () => {
        const until = minutes === null ? null : Date.now() + minutes * 60_000;
        page.publish(pausedBy("user", until));
        return pausedBy("user", until);
      },
    });
    render(<App />);
    const toggle = await screen.findByRole("button", { name: "Suspendre" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    await user.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    const choices = screen.getByRole("group", { name: "Suspendre" });
    expect(
      within(choices)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["30 min", "2 h", "jusqu'à demain", "jusqu'à reprise"]);
    await user.click(within(choices).getByRole("button", { name: choice }));
    expect(page.shell.calls("pause_sync")).toEqual([{ minutes }]);
    expect(await screen.findByRole("button", { name: "Reprendre" })).toBeEnabled();
    expect(screen.getByRole("status")).toHaveTextContent("En pause");
    expect(screen.queryByRole("group", { name: "Suspendre" })).toBeNull();
    // Nothing to synchronise now: the primary button waits for the pause to end.
    expect(screen.getByRole("button", { name: "Synchroniser maintenant" })).toBeDisabled();
  });

  it("“Reprendre” resumes and the dashboard runs again", async () => {
    const user = userEvent.setup();
    const page = installPause(pausedBy("user"), {
      resume_sync: () => {
        page.publish({ ...idle, phase: "syncing", paused: null });
        return { ...idle, phase: "syncing", paused: null };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Reprendre" }));
    expect(page.shell.calls("resume_sync")).toEqual([{}]);
    expect(await screen.findByRole("button", { name: "Suspendre" })).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent("Synchronisation…");
    expect(document.querySelector(".paused-line")).toBeNull();
  });

  it("closes its choices on Escape and on a press elsewhere, pausing nothing", async () => {
    const user = userEvent.setup();
    const page = installPause(idle, { pause_sync: () => idle });
    render(<App />);
    const toggle = await screen.findByRole("button", { name: "Suspendre" });
    await user.click(toggle);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("group", { name: "Suspendre" })).toBeNull();
    await user.click(toggle);
    await user.click(screen.getByText("Coffre synchronisé"));
    expect(screen.queryByRole("group", { name: "Suspendre" })).toBeNull();
    await user.click(toggle);
    await user.click(toggle);
    expect(screen.queryByRole("group", { name: "Suspendre" })).toBeNull();
    expect(page.shell.calls("pause_sync")).toEqual([]);
  });

  it("stays usable during a pass the user started, and is held during other actions", async () => {
    const user = userEvent.setup();
    const pass = deferred<null>();
    const leaving = deferred<unknown>();
    const page = installPause(idle, {
      sync_now: () => pass.promise,
      disconnect: () => leaving.promise,
      pause_sync: () => pausedBy("user"),
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Synchroniser maintenant" }));
    await user.click(screen.getByRole("button", { name: "Suspendre" }));
    await user.click(screen.getByRole("button", { name: "2 h" }));
    expect(page.shell.calls("pause_sync")).toEqual([{ minutes: 120 }]);
    // The pause stops the pass: its end is no error of its own.
    page.publish(pausedBy("user"));
    await act(async () => pass.reject({ code: "other", message: "Passe arrêtée." }));
    expect(screen.queryByRole("alert")).toBeNull();

    page.publish(idle);
    await user.click(screen.getByRole("button", { name: "Déconnecter" }));
    expect(screen.getByRole("button", { name: "Suspendre" })).toBeDisabled();
  });

  it("shows a refused pause in the error line", async () => {
    const user = userEvent.setup();
    installPause(idle, {
      pause_sync: () => {
        throw { code: "other", message: "écriture de settings.json : disque plein" };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Suspendre" }));
    await user.click(screen.getByRole("button", { name: "30 min" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "écriture de settings.json : disque plein",
    );
    await waitFor(() => expect(screen.getByRole("button", { name: "Suspendre" })).toBeEnabled());
  });
});
