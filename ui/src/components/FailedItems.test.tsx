import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import { dashboardProps } from "../test/dashboardProps";
import { DASHBOARD_SESSION, installShell } from "../test/fakeShell";
import type { FailedItem, SyncStatus } from "../types";
import { DashboardScreen, type DashboardProps } from "./DashboardScreen";

const FILM: FailedItem = {
  path: "/Famille/Vidéos/Film.mkv",
  message: "Fichier trop volumineux pour le coffre (413).",
  detail: "PUT http://127.0.0.1:8080/Famille/Vid%c3%a9os/Film.mkv → 413 Payload Too Large",
  at: new Date(2024, 2, 5, 9, 5).getTime(),
};
const NOTE: FailedItem = {
  path: "/Famille/note.txt",
  message: "Introuvable.",
  detail: null,
  at: new Date(2024, 2, 5, 9, 6).getTime(),
};

function renderDashboard(props: Partial<DashboardProps> = {}) {
  installShell({});
  return render(<DashboardScreen {...dashboardProps(props)} />);
}

describe("a pass that failed some items", () => {
  it.each<{ items: FailedItem[]; label: string }>([
    { items: [FILM], label: "À jour — 1 fichier en échec" },
    { items: [FILM, NOTE], label: "À jour — 2 fichiers en échec" },
  ])("is up to date with a warning: “$label”", ({ items, label }) => {
    renderDashboard({ status: { phase: "idle", message: "À jour", failedItems: items } });
    const badge = screen.getByRole("status");
    expect(badge).toHaveTextContent(label);
    expect(badge).toHaveClass("badge", "partial");
    expect(badge).not.toHaveClass("bad");
  });

  it.each<{ name: string; status: SyncStatus; badge: string }>([
    { name: "no list", status: { phase: "idle", message: "À jour" }, badge: "ok" },
    { name: "an empty list", status: { phase: "idle", failedItems: [] }, badge: "ok" },
    {
      name: "a failed pass keeps its badge",
      status: { phase: "error", failedItems: [FILM] },
      badge: "bad",
    },
    { name: "a pass running", status: { phase: "syncing", failedItems: [FILM] }, badge: "run" },
  ])("$name: badge $badge", ({ status, badge }) => {
    renderDashboard({ status });
    expect(screen.getByRole("status")).toHaveClass("badge", badge);
  });

  it("lists each item: path, reason in words, last try, detail folded", () => {
    renderDashboard({ status: { phase: "idle", failedItems: [FILM, NOTE] } });
    const list = screen.getByRole("list", { name: "Fichiers en échec" });
    const lines = within(list).getAllByRole("listitem");
    expect(lines).toHaveLength(2);
    const [first, second] = lines as [HTMLElement, HTMLElement];
    expect(first).toHaveTextContent(FILM.path);
    expect(first).toHaveTextContent(FILM.message);
    expect(within(first).getByText("09:05")).toBeInTheDocument();
    expect(first.querySelector("details")).not.toBeNull();
    expect(within(first).getByText("Détails")).toBeInTheDocument();
    expect(first.querySelector("pre.detail-text")).toHaveTextContent(FILM.detail ?? "");
    // No detail, nothing to unfold.
    expect(second.querySelector("details")).toBeNull();
    expect(
      screen.getByText("2 fichiers en échec — les autres fichiers sont à jour"),
    ).toBeInTheDocument();
  });

  it("shows no list when nothing failed", () => {
    renderDashboard({ status: { phase: "idle", message: "À jour" } });
    expect(screen.queryByRole("list", { name: "Fichiers en échec" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Réessayer" })).toBeNull();
  });

  it("“Réessayer” and “Ouvrir le dossier” run their commands", async () => {
    const user = userEvent.setup();
    const shell = installShell({
      get_session: () => DASHBOARD_SESSION,
      get_sync_status: () => ({ phase: "idle", message: "À jour", failedItems: [FILM] }),
      list_held_deletions: () => [],
      retry_failed_items: () => ({ phase: "idle", message: "À jour", failedItems: [] }),
      reveal_sync_root: () => null,
    });
    render(<App />);
    const retry = await screen.findByRole("button", { name: "Réessayer" });
    await waitFor(() => expect(shell.live()).toHaveLength(4));
    await user.click(retry);
    expect(shell.calls("retry_failed_items")).toEqual([{}]);
    const section = screen.getByRole("region", { name: /en échec/ });
    await user.click(within(section).getByRole("button", { name: "Ouvrir le dossier" }));
    expect(shell.calls("reveal_sync_root")).toEqual([{}]);
    // The pass it ran sends its status: the list goes.
    act(() => shell.emit("sync:status", { phase: "idle", message: "À jour", failedItems: [] }));
    expect(screen.queryByRole("button", { name: "Réessayer" })).toBeNull();
    expect(screen.getByRole("status")).toHaveTextContent(/^À jour$/);
  });

  it("“Réessayer” waits while a pass runs", () => {
    renderDashboard({ status: { phase: "syncing", failedItems: [FILM] } });
    expect(screen.getByRole("button", { name: "Réessayer" })).toBeDisabled();
  });

  it("failed items have their own tag in the activity list", () => {
    renderDashboard({
      activity: [{ kind: "failed", name: "Film.mkv", path: FILM.path, at: 1_700_000_000 }],
    });
    const tag = screen.getByText("échec — réessayé à la prochaine passe");
    expect(tag).toHaveClass("tag", "failed");
  });
});

describe("errors a household can read", () => {
  it("a failed pass shows its sentence whole and the detail under “Détails”", () => {
    const sentence = "Le coffre est injoignable : vérifiez la connexion. Nouvel essai dans 60 s.";
    const detail = "Failed to connect to 127.0.0.1 port 9: Couldn't connect to server";
    const { container } = renderDashboard({
      status: { phase: "error", message: sentence, detail, lastSync: null },
    });
    const row = screen.getByText(sentence);
    expect(row.closest(".row")).toHaveClass("wrap");
    expect(container.querySelector("pre.detail-text")).toHaveTextContent(detail);
    expect(screen.getByText("Détails").tagName).toBe("SUMMARY");
  });

  it("an idle status shows no detail", () => {
    const { container } = renderDashboard({
      status: { phase: "idle", message: "À jour", detail: "vieux" },
    });
    expect(container.querySelector("details")).toBeNull();
  });

  it("the error line keeps the detail of a refused command under “Détails”", async () => {
    const user = userEvent.setup();
    installShell({
      get_session: () => DASHBOARD_SESSION,
      get_sync_status: () => ({ phase: "idle", message: "À jour" }),
      list_held_deletions: () => [],
      reveal_sync_root: () => {
        throw { code: "other", message: "Le dossier n'existe plus.", detail: "ENOENT /x" };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Ouvrir le dossier" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Le dossier n'existe plus.");
    expect(screen.getByRole("alert")).not.toHaveTextContent("ENOENT");
    expect(document.querySelector(".error-block pre.detail-text")).toHaveTextContent("ENOENT /x");
  });

  it.each<{ name: string; after: SyncStatus; shown: boolean }>([
    { name: "the status tells the failure", after: { phase: "error", message: "x" }, shown: false },
    { name: "the status does not", after: { phase: "disabled" }, shown: true },
  ])("sync_now failing: $name → error line $shown", async ({ after, shown }) => {
    const user = userEvent.setup();
    let status: SyncStatus = { phase: "idle", message: "À jour" };
    installShell({
      get_session: () => DASHBOARD_SESSION,
      get_sync_status: () => status,
      list_held_deletions: () => [],
      sync_now: () => {
        status = after;
        throw { code: "network", message: "Le coffre est injoignable : vérifiez la connexion." };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Synchroniser maintenant" }));
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Synchroniser maintenant" })).toBeEnabled(),
    );
    if (shown) {
      expect(await screen.findByRole("alert")).toHaveTextContent("Le coffre est injoignable");
    } else {
      expect(screen.queryByRole("alert")).toBeNull();
    }
  });

  it("a long file name never hides the percentage", () => {
    const name = `${"très long nom de fichier ".repeat(12)}.mkv`;
    const { container } = renderDashboard({
      status: { phase: "syncing" },
      progress: { name, direction: "up", done: 50, total: 100 },
    });
    const line = container.querySelector(".progress-line");
    const nameElement = line?.querySelector(".progress-name");
    expect(nameElement).toHaveAttribute("title", name);
    // The percentage is its own element beside the name, not inside the part that is cut.
    const percent = line?.querySelector(".progress-percent");
    expect(percent).toHaveTextContent("50 %");
    expect(nameElement?.contains(percent ?? null)).toBe(false);
  });
});
