import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { rememberTransfer, TRANSFERS_KEPT } from "../format";
import { dashboardProps } from "../test/dashboardProps";
import { installShell } from "../test/fakeShell";
import type { Activity, PassProgress, Phase, Progress, SyncStatus } from "../types";
import { DashboardScreen, type DashboardProps } from "./DashboardScreen";

function renderDashboard(props: Partial<DashboardProps> = {}) {
  installShell({});
  return render(<DashboardScreen {...dashboardProps(props)} />);
}

describe("status badge", () => {
  it.each<{ status: SyncStatus | null; badge: string; label: string }>([
    { status: null, badge: "idle", label: "En attente" },
    { status: { phase: "disabled" }, badge: "idle", label: "En attente" },
    { status: { phase: "idle" }, badge: "ok", label: "À jour" },
    { status: { phase: "syncing" }, badge: "run", label: "Synchronisation…" },
    { status: { phase: "error" }, badge: "bad", label: "Synchronisation interrompue" },
  ])("$status.phase → $badge “$label”", ({ status, badge, label }) => {
    renderDashboard({ status });
    const element = screen.getByRole("status");
    expect(element).toHaveTextContent(label);
    expect(element).toHaveClass("badge", badge);
    expect(element).toHaveAttribute("aria-live", "polite");
  });

  it.each<{ phase: SyncStatus["phase"]; label: string; enabled: boolean }>([
    { phase: "syncing", label: "Synchronisation…", enabled: false },
    { phase: "idle", label: "Synchroniser maintenant", enabled: true },
    { phase: "error", label: "Synchroniser maintenant", enabled: true },
    { phase: "disabled", label: "Synchroniser maintenant", enabled: true },
  ])("the primary button in phase $phase reads “$label”", ({ phase, label, enabled }) => {
    const { container } = renderDashboard({ status: { phase } });
    const primary = container.querySelector("button.cta");
    expect(primary).toHaveTextContent(label);
    expect((primary as HTMLButtonElement).disabled).toBe(!enabled);
  });
});

describe("header", () => {
  const failed = { path: "/Famille/film.mkv", message: "Trop gros", detail: null, at: 1 };
  it.each<{ name: string; status: SyncStatus; badge: string; toggle: string }>([
    { name: "idle", status: { phase: "idle" }, badge: "À jour", toggle: "Suspendre" },
    {
      name: "syncing",
      status: { phase: "syncing" },
      badge: "Synchronisation…",
      toggle: "Suspendre",
    },
    {
      name: "error",
      status: { phase: "error", message: "Réseau" },
      badge: "Synchronisation interrompue",
      toggle: "Suspendre",
    },
    {
      name: "a file failed",
      status: { phase: "idle", failedItems: [failed] },
      badge: "À jour — 1 fichier en échec",
      toggle: "Suspendre",
    },
    {
      name: "paused",
      status: { phase: "idle", paused: { until: null, reason: "user" } },
      badge: "En pause",
      toggle: "Reprendre",
    },
    {
      name: "metered pause",
      status: { phase: "idle", paused: { until: null, reason: "metered" } },
      badge: "En pause",
      toggle: "Suspendre",
    },
  ])("$name: the title, the badge and both controls", ({ status, badge, toggle }) => {
    const { container } = renderDashboard({ status, onOpenSettings: vi.fn() });
    const head = container.querySelector("header.head") as HTMLElement;
    expect(head.querySelector("h1.title")).toHaveTextContent("Coffre synchronisé");
    const tools = head.querySelector(".head-tools") as HTMLElement;
    expect(tools.querySelector(".badge")).toHaveTextContent(badge);
    const controls = [...tools.querySelectorAll(".head-controls button")];
    expect(controls.map((button) => button.textContent)).toEqual(["Réglages", toggle]);
  });
});

describe("information rows", () => {
  it.each<{ name: string; status: SyncStatus | null; lastSync: string; pass: string | null }>([
    { name: "no status", status: null, lastSync: "jamais", pass: null },
    {
      name: "lastSync zero",
      status: { phase: "idle", lastSync: 0 },
      lastSync: "jamais",
      pass: null,
    },
    {
      name: "empty message",
      status: { phase: "idle", lastSync: null, message: "" },
      lastSync: "jamais",
      pass: null,
    },
    {
      name: "a pass summary",
      status: { phase: "idle", lastSync: null, message: "1 fichier envoyé" },
      lastSync: "jamais",
      pass: "1 fichier envoyé",
    },
  ])("$name", ({ status, lastSync, pass }) => {
    renderDashboard({ status });
    expect(screen.getByText("Dernière synchronisation").nextSibling).toHaveTextContent(lastSync);
    const row = screen.queryByText("Dernière passe");
    if (pass === null) expect(row).toBeNull();
    else expect(row?.nextSibling).toHaveTextContent(pass);
  });

  it("shows the last synchronisation in French date and time", () => {
    const at = new Date(2026, 2, 7, 9, 5, 3);
    renderDashboard({ status: { phase: "idle", lastSync: at.getTime() / 1000 } });
    expect(screen.getByText("Dernière synchronisation").nextSibling).toHaveTextContent(
      "07/03/2026 09:05:03",
    );
  });

  it("shows the folder and zone, with a dash when absent, each with its tooltip", () => {
    renderDashboard({ session: { connected: true, syncRoot: "/home/a/Coffre", syncZone: null } });
    expect(screen.getByText("Dossier sur cet ordinateur").nextSibling).toHaveAttribute(
      "title",
      "/home/a/Coffre",
    );
    expect(screen.getByText("Partie du coffre miroitée").nextSibling).toHaveTextContent("—");
  });
});

describe("folders left out", () => {
  it.each<{ name: string; status: SyncStatus | null; folders: string[] }>([
    { name: "no status", status: null, folders: [] },
    { name: "no member", status: { phase: "idle" }, folders: [] },
    { name: "none left out", status: { phase: "idle", excludedFolders: [] }, folders: [] },
    {
      name: "two left out",
      status: { phase: "idle", excludedFolders: ["/Famille/Vidéos", "/Famille/Archives 2019"] },
      folders: ["/Famille/Vidéos", "/Famille/Archives 2019"],
    },
    {
      name: "left out while paused",
      status: {
        phase: "idle",
        excludedFolders: ["/Famille/Vidéos"],
        paused: { until: null, reason: "user" },
      },
      folders: ["/Famille/Vidéos"],
    },
  ])("$name", ({ status, folders }) => {
    renderDashboard({ status });
    const list = screen.queryByRole("list", { name: "Dossiers laissés de côté" });
    if (folders.length === 0) {
      expect(list).toBeNull();
      expect(screen.queryByText("non synchronisé")).toBeNull();
      return;
    }
    const lines = (list as HTMLElement).querySelectorAll("li");
    expect([...lines].map((line) => line.textContent)).toEqual(
      folders.map((folder) => `${folder}non synchronisé`),
    );
    expect(lines[0]?.querySelector(".excluded-path")).toHaveAttribute("title", folders[0]);
  });
});

describe("progress block", () => {
  it.each<{ progress: Progress; line: string; width: string; percent: string | null }>([
    {
      progress: { name: "a.pdf", direction: "up", done: 1, total: 2 },
      line: "Envoi · a.pdf 50 %",
      width: "50%",
      percent: "50 %",
    },
    {
      progress: { name: "a.pdf", direction: "down", done: 1, total: 3 },
      line: "Réception · a.pdf 33 %",
      width: "33%",
      percent: "33 %",
    },
    {
      progress: { name: "a.pdf", direction: "down", done: 5, total: 1000 },
      line: "Réception · a.pdf 1 %",
      width: "1%",
      percent: "1 %",
    },
    {
      progress: { name: "a.pdf", direction: "up", done: 25, total: 1000 },
      line: "Envoi · a.pdf 3 %",
      width: "3%",
      percent: "3 %",
    },
    {
      progress: { name: "a.pdf", direction: "up", done: 30, total: 10 },
      line: "Envoi · a.pdf 100 %",
      width: "100%",
      percent: "100 %",
    },
    {
      progress: { name: "a.pdf", direction: "up", done: 3, total: 0 },
      line: "Envoi · a.pdf",
      width: "0%",
      percent: null,
    },
    {
      progress: { name: "a.pdf", direction: "up", done: 3, total: null },
      line: "Envoi · a.pdf",
      width: "0%",
      percent: null,
    },
    {
      progress: { name: "a.pdf", direction: "up", done: 3 },
      line: "Envoi · a.pdf",
      width: "0%",
      percent: null,
    },
    {
      progress: { name: "a.pdf", direction: "sideways", done: 0, total: 4 },
      line: "Envoi · a.pdf 0 %",
      width: "0%",
      percent: "0 %",
    },
  ])(
    "$progress.direction $progress.done/$progress.total → “$line”",
    ({ progress, line, width, percent }) => {
      const { container } = renderDashboard({ progress });
      const text = container.querySelector(".progress-line");
      expect(text?.textContent).toBe(line);
      expect(text).toHaveAttribute("aria-live", "polite");
      expect(container.querySelector<HTMLElement>(".bar .fill")?.style.width).toBe(width);
      if (percent === null) expect(text?.querySelector("b")).toBeNull();
      else expect(text?.querySelector("b")).toHaveTextContent(percent);
    },
  );

  it("is absent without a progress record", () => {
    const { container } = renderDashboard({ progress: null });
    expect(container.querySelector(".progress")).toBeNull();
  });
});

describe("progress block with transfers side by side", () => {
  const syncing: SyncStatus = { phase: "syncing", message: null, lastSync: null };
  const pass = (over: Partial<PassProgress>): PassProgress => ({
    filesTotal: 8,
    filesDone: 2,
    bytesTotal: 400,
    bytesDone: 100,
    current: "/Famille/a.pdf",
    running: 3,
    ...over,
  });
  const aPdf: Progress = { name: "a.pdf", direction: "down", done: 1, total: 2 };
  it.each<{
    name: string;
    status: SyncStatus;
    progress: Progress | null;
    transfers?: Progress[];
    pass: PassProgress | null;
    line: string | null;
    width: string | null;
  }>([
    {
      name: "three at once: their number and the pass's byte percentage",
      status: syncing,
      progress: aPdf,
      pass: pass({}),
      line: "3 fichiers en cours 25 %",
      width: "25%",
    },
    {
      name: "two at once with no bytes to move: the pass's file percentage",
      status: syncing,
      progress: aPdf,
      pass: pass({ running: 2, bytesTotal: 0, bytesDone: 0, filesTotal: 4, filesDone: 1 }),
      line: "2 fichiers en cours 25 %",
      width: "25%",
    },
    {
      name: "several at once before any file reported",
      status: syncing,
      progress: null,
      pass: pass({ running: 2 }),
      line: "2 fichiers en cours 25 %",
      width: "25%",
    },
    {
      name: "one at a time: the file and its own percentage",
      status: syncing,
      progress: aPdf,
      pass: pass({ running: 1 }),
      line: "Réception · a.pdf 50 %",
      width: "50%",
    },
    {
      name: "one left, held part-way, after small files finished: the one the pass names",
      status: syncing,
      progress: { name: "note-1197.txt", direction: "down", done: 9, total: 9 },
      transfers: [
        { name: "bobine.bin", direction: "down", done: 1, total: 25 },
        { name: "note-1197.txt", direction: "down", done: 9, total: 9 },
      ],
      pass: pass({ running: 1, current: "/Famille/Film/bobine.bin" }),
      line: "Réception · bobine.bin 4 %",
      width: "4%",
    },
    {
      name: "one left that sent no record yet: its name without a percentage",
      status: syncing,
      progress: { name: "note-1197.txt", direction: "down", done: 9, total: 9 },
      pass: pass({ running: 1, current: "/Famille/Film/bobine.bin" }),
      line: "En cours · bobine.bin",
      width: "0%",
    },
    {
      name: "between two actions: the last file",
      status: syncing,
      progress: aPdf,
      pass: pass({ running: 0 }),
      line: "Réception · a.pdf 50 %",
      width: "50%",
    },
    {
      name: "counts without the number running (an older program): the file",
      status: syncing,
      progress: aPdf,
      pass: pass({ running: undefined }),
      line: "Réception · a.pdf 50 %",
      width: "50%",
    },
    {
      name: "counts left over from a pass that ended",
      status: { phase: "idle" },
      progress: null,
      pass: pass({}),
      line: null,
      width: null,
    },
  ])("$name", ({ status, progress, transfers, pass: counts, line, width }) => {
    const { container } = renderDashboard({ status, progress, transfers, pass: counts });
    const text = container.querySelector(".progress-line");
    if (line === null) {
      expect(container.querySelector(".progress")).toBeNull();
      return;
    }
    expect(text?.textContent).toBe(line);
    expect(container.querySelector<HTMLElement>(".bar .fill")?.style.width).toBe(width);
    const bar = screen.getByRole("progressbar");
    if (text?.querySelector("b")) expect(bar).toHaveAttribute("aria-valuenow", width?.slice(0, -1));
    else expect(bar).not.toHaveAttribute("aria-valuenow");
  });

  it("keeps the latest record of each file, the newest last, within its limit", () => {
    const record = (name: string, done: number): Progress => ({
      name,
      direction: "down",
      done,
      total: 10,
    });
    let list: Progress[] = [];
    list = rememberTransfer(list, record("a", 1));
    list = rememberTransfer(list, record("b", 1));
    list = rememberTransfer(list, record("a", 5));
    expect(list).toEqual([record("b", 1), record("a", 5)]);
    // Many small files finishing do not push out a large one still moving.
    for (let i = 0; i < TRANSFERS_KEPT * 3; i += 1)
      list = rememberTransfer(list, record(`n${i}`, 10));
    expect(list.slice(0, 2)).toEqual([record("b", 1), record("a", 5)]);
    expect(list).toHaveLength(3);
    for (let i = 0; i < TRANSFERS_KEPT + 10; i += 1)
      list = rememberTransfer(list, record(`f${i}`, 1));
    expect(list).toHaveLength(TRANSFERS_KEPT);
    expect(list[list.length - 1]).toEqual(record(`f${TRANSFERS_KEPT + 9}`, 1));
    expect(list.some((known) => known.name === "a")).toBe(false);
  });

  it("does not jump to whichever file reported last", () => {
    const props = { status: syncing, pass: pass({ running: 2, bytesDone: 200 }) };
    const { container, rerender } = renderDashboard({ ...props, progress: aPdf });
    const line = () => container.querySelector(".progress-line")?.textContent;
    expect(line()).toBe("2 fichiers en cours 50 %");
    for (const name of ["b.mkv", "a.pdf", "c.odt"]) {
      rerender(
        <DashboardScreen
          {...dashboardProps({ ...props, progress: { name, direction: "up", done: 9, total: 10 } })}
        />,
      );
      expect(line()).toBe("2 fichiers en cours 50 %");
      expect(container.textContent).not.toContain(name);
    }
  });
});

describe("pass counts", () => {
  const counts = (over: Partial<PassProgress>): PassProgress => ({
    filesTotal: 340,
    filesDone: 12,
    bytesTotal: 48 * 1024 * 1024,
    bytesDone: 3.2 * 1024 * 1024,
    current: "/Famille/a.pdf",
    ...over,
  });
  it.each<{ name: string; phase: Phase; pass: PassProgress | null; line: string | null }>([
    {
      name: "files and bytes while syncing",
      phase: "syncing",
      pass: counts({}),
      line: "Fichiers : 12 / 340 · 3,2 Mo / 48,0 Mo",
    },
    {
      name: "small byte counts in octets",
      phase: "syncing",
      pass: counts({ filesTotal: 3, filesDone: 2, bytesTotal: 34, bytesDone: 14 }),
      line: "Fichiers : 2 / 3 · 14 o / 34 o",
    },
    {
      name: "files only when nothing is to be transferred",
      phase: "syncing",
      pass: counts({ filesTotal: 5, filesDone: 1, bytesTotal: 0, bytesDone: 0 }),
      line: "Fichiers : 1 / 5",
    },
    {
      name: "a pass with nothing to do",
      phase: "syncing",
      pass: counts({ filesTotal: 0, filesDone: 0 }),
      line: null,
    },
    { name: "no counts yet", phase: "syncing", pass: null, line: null },
    { name: "counts left over after the pass", phase: "idle", pass: counts({}), line: null },
  ])("$name", ({ phase, pass, line }) => {
    const { container } = renderDashboard({
      status: { phase, message: null, lastSync: null },
      pass,
    });
    const shown = container.querySelector(".pass-line");
    if (line === null) expect(shown).toBeNull();
    else {
      expect(shown?.textContent).toBe(line);
      expect(shown).toHaveAttribute("aria-live", "polite");
    }
  });
});

describe("activity list", () => {
  it("shows the foot text when nothing moved", () => {
    renderDashboard({ activity: [] });
    expect(
      screen.getByText(
        "Rien n'a bougé depuis l'ouverture de la fenêtre. Le coffre est relu chaque minute, et à chaque fois que vous touchez au dossier.",
      ),
    ).toBeInTheDocument();
  });

  it.each([
    { kind: "downloaded", tag: "reçu" },
    { kind: "uploaded", tag: "envoyé" },
    { kind: "moved", tag: "renommé" },
    { kind: "folder", tag: "dossier" },
    { kind: "removed", tag: "supprimé ici" },
    { kind: "pushed", tag: "supprimé du coffre" },
    { kind: "conflict", tag: "conflit — votre version est à côté" },
  ])("kind $kind shows the tag “$tag” with its class", ({ kind, tag }) => {
    const at = new Date(2026, 0, 2, 9, 5, 0).getTime() / 1000;
    const record: Activity = { kind, name: "x.txt", path: "/Famille/x.txt", at };
    renderDashboard({ activity: [record] });
    const element = screen.getByText(tag);
    expect(element).toHaveClass("tag", kind);
    expect(element.closest("li")).toHaveTextContent(`${tag}x.txt09:05`);
  });

  it("keeps two records with the same time and path", () => {
    const record: Activity = { kind: "uploaded", name: "x.txt", path: "/Famille/x.txt", at: 10 };
    renderDashboard({ activity: [record, { ...record, kind: "moved" }] });
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
  });
});

describe("keyboard and assistive technology", () => {
  it("reaches every control with Tab in reading order", async () => {
    const user = userEvent.setup();
    renderDashboard({
      activity: [{ kind: "uploaded", name: "x.txt", path: "/Famille/x.txt", at: 10 }],
      held: [{ side: "drive", paths: ["/Famille/a"], count: 1 }],
    });
    const order = [
      "Suspendre",
      "Restaurer les fichiers",
      "Appliquer la suppression",
      "Synchroniser maintenant",
      "Ouvrir le dossier",
      "Changer de dossier…",
      "Déconnecter",
    ];
    for (const name of order) {
      await user.tab();
      expect(document.activeElement).toBe(screen.getByRole("button", { name }));
    }
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole("list", { name: "Activité récente" }));
  });

  it("hides the decorative mark", () => {
    const { container } = renderDashboard();
    const mark = container.querySelector(".mark.small");
    expect(mark).toHaveAttribute("aria-hidden", "true");
    expect(mark?.querySelector("path")).toHaveAttribute(
      "d",
      "M3 21h18M4 21V10l8-6 8 6v11M9 21v-6h6v6",
    );
  });
});

describe("reconnect", () => {
  const refused: SyncStatus = {
    phase: "error",
    message: "Identifiants refusés. Le jeton a peut-être été révoqué.",
    code: "unauthorized",
  };

  it.each<{ name: string; status: SyncStatus | null; shown: boolean }>([
    { name: "a refused token", status: refused, shown: true },
    {
      name: "another error",
      status: { phase: "error", message: "Réseau", code: "network" },
      shown: false,
    },
    { name: "an error without code", status: { phase: "error", message: "x" }, shown: false },
    { name: "idle", status: { phase: "idle" }, shown: false },
  ])("“Reconnecter” for $name: $shown", ({ status, shown }) => {
    renderDashboard({ status });
    expect(screen.queryByRole("button", { name: "Reconnecter" }) !== null).toBe(shown);
  });

  it("pairs again through the browser, can be cancelled, and takes the answered session", async () => {
    const user = userEvent.setup();
    let answer: (session: unknown) => void = () => {};
    const shell = installShell({
      connect_with_browser: () => new Promise((resolve) => (answer = resolve)),
      cancel_pairing: () => null,
    });
    const setSession = vi.fn();
    render(<DashboardScreen {...dashboardProps({ status: refused, setSession })} />);
    await user.click(screen.getByRole("button", { name: "Reconnecter" }));
    expect(shell.calls("connect_with_browser")).toEqual([{}]);
    expect(screen.getByRole("button", { name: "Autorisez dans le navigateur…" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Annuler" }));
    expect(shell.calls("cancel_pairing")).toEqual([{}]);
    expect(screen.getByRole("button", { name: "Reconnecter" })).toBeEnabled();

    // The tray's entry asks for the same pairing through an event.
    act(() => shell.emit("window:reconnect", {}));
    expect(shell.calls("connect_with_browser")).toHaveLength(2);
    const session = { connected: true, org: "Martin", syncRoot: "/home/test/Coffre" };
    await act(async () => answer(session));
    expect(setSession).toHaveBeenCalledWith(session);
  });
});
