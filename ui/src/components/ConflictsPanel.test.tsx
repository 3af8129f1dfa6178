import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import { localPathOf } from "../screen";
import { DASHBOARD_SESSION, deferred, installShell } from "../test/fakeShell";
import type { ConflictCopy, Session } from "../types";
import { conflictCountText, copyFacts, plainName, suggestedName } from "./ConflictsPanel";

const copyOf = (original: string, device = "Portable", size = 2048): ConflictCopy => {
  const dot = original.lastIndexOf(".");
  const slash = original.lastIndexOf("/");
  const marker = ` (conflit ${device} 2026-12-14 18h42)`;
  const path =
    dot > slash + 1
      ? `${original.slice(0, dot)}${marker}${original.slice(dot)}`
      : `${original}${marker}`;
  return {
    path,
    originalPath: original,
    device,
    time: new Date(2026, 11, 14, 18, 42).getTime() / 1000,
    size,
  };
};

const LETTER = copyOf("/Famille/Courrier/Lettre.odt");
const LIST = copyOf("/Famille/liste.txt", "Bureau", 12);

/** The page on its dashboard, the conflicts answered by `list` each time they are asked. */
function installConflicts(
  list: () => unknown,
  extra: Record<string, (args: never) => unknown> = {},
) {
  return installShell({
    get_session: () => DASHBOARD_SESSION,
    get_sync_status: () => ({ phase: "idle", message: "À jour", lastSync: 1_700_000_000 }),
    list_held_deletions: () => [],
    list_conflicts: list,
    ...(extra as Record<string, (args: Record<string, unknown>) => unknown>),
  });
}

async function panel() {
  return (await screen.findByText(/à régler$/)).closest("section") as HTMLElement;
}

describe("conflict wording", () => {
  it.each([
    { count: 1, text: "1 conflit à régler" },
    { count: 2, text: "2 conflits à régler" },
    { count: 12, text: "12 conflits à régler" },
  ])("$count → “$text”", ({ count, text }) => {
    expect(conflictCountText(count)).toBe(text);
  });

  it.each<{ original: string; device: string; name: string }>([
    {
      original: "/Famille/Relevé mai.pdf",
      device: "Portable",
      name: "Relevé mai (version Portable).pdf",
    },
    { original: "/Famille/archive.tar.gz", device: "PC", name: "archive.tar (version PC).gz" },
    { original: "/Famille/Makefile", device: "PC", name: "Makefile (version PC)" },
    { original: "/Famille/.env", device: "PC", name: ".env (version PC)" },
    { original: "/Famille/a.txt", device: "  ", name: "a (autre version).txt" },
  ])("“Garder les deux” offers $name", ({ original, device, name }) => {
    expect(suggestedName(copyOf(original, device))).toBe(name);
  });

  it.each<{ name: string; plain: boolean }>([
    { name: "a.txt", plain: true },
    { name: "  a b.txt  ", plain: true },
    { name: "", plain: false },
    { name: "   ", plain: false },
    { name: ".", plain: false },
    { name: "..", plain: false },
    { name: "dossier/a.txt", plain: false },
  ])("“$name” is a plain name: $plain", ({ name, plain }) => {
    expect(plainName(name)).toBe(plain);
  });

  it("tells the device, the minute and the size of a copy", () => {
    expect(copyFacts(LETTER)).toBe("Portable · 14/12/2026 18:42 · 2,0 Ko");
    expect(copyFacts({ ...LIST, device: "" })).toBe("14/12/2026 18:42 · 12 o");
  });
});

describe("local path of a drive path", () => {
  const session = (syncZone: string | null, syncRoot: string | null): Session => ({
    connected: true,
    syncZone,
    syncRoot,
  });
  it.each<{ name: string; session: Session; path: string; local: string | null }>([
    {
      name: "a file in a folder",
      session: session("/Famille", "/home/a/Coffre"),
      path: "/Famille/Notes/a.txt",
      local: "/home/a/Coffre/Notes/a.txt",
    },
    {
      name: "the zone itself",
      session: session("/Famille", "/home/a/Coffre"),
      path: "/Famille",
      local: "/home/a/Coffre",
    },
    {
      name: "a neighbour zone sharing the prefix",
      session: session("/Famille", "/home/a/Coffre"),
      path: "/Familles/a.txt",
      local: null,
    },
    {
      name: "outside the zone",
      session: session("/Famille", "/home/a/Coffre"),
      path: "/Travail/a.txt",
      local: null,
    },
    {
      name: "trailing slashes",
      session: session("/Famille/", "/home/a/Coffre/"),
      path: "/Famille/a.txt",
      local: "/home/a/Coffre/a.txt",
    },
    { name: "no folder", session: session("/Famille", null), path: "/Famille/a.txt", local: null },
    { name: "no zone", session: session(null, "/home/a"), path: "/Famille/a.txt", local: null },
  ])("$name", ({ session: given, path, local }) => {
    expect(localPathOf(given, path)).toBe(local);
  });
});

describe("conflicts panel", () => {
  it("shows no panel without conflicts, nor when the listing fails", async () => {
    const shell = installConflicts(() => {
      throw { code: "other", message: "Aucun dossier synchronisé" };
    });
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.calls("list_conflicts").length).toBeGreaterThan(0));
    await act(async () => {});
    expect(screen.queryByText(/à régler$/)).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("lists each copy beside its original, with the count", async () => {
    installConflicts(() => [LETTER, LIST]);
    render(<App />);
    const box = await panel();
    expect(within(box).getByText("2 conflits à régler")).toBeInTheDocument();
    const items = within(box).getAllByRole("listitem");
    expect(items).toHaveLength(2);
    const first = items[0] as HTMLElement;
    expect(first).toHaveTextContent("/Famille/Courrier/Lettre.odt");
    expect(first).toHaveTextContent("Lettre (conflit Portable 2026-12-14 18h42).odt");
    expect(first).toHaveTextContent("Portable · 14/12/2026 18:42 · 2,0 Ko");
    expect(within(first).getByText("Original").nextSibling).toHaveTextContent("Lettre.odt");
    for (const name of ["Garder cette version", "Garder l'original", "Garder les deux"])
      expect(within(first).getByRole("button", { name })).toBeEnabled();
  });

  it.each<{ button: string; keep: string }>([
    { button: "Garder cette version", keep: "copy" },
    { button: "Garder l'original", keep: "original" },
  ])("“$button” answers keep $keep, then the list is read again", async ({ button, keep }) => {
    const user = userEvent.setup();
    let listed = [LETTER, LIST];
    const answer = deferred<{ path: string }>();
    const shell = installConflicts(() => listed, {
      resolve_conflict: () => {
        listed = [LIST];
        return answer.promise;
      },
    });
    render(<App />);
    const first = within(await panel()).getAllByRole("listitem")[0] as HTMLElement;
    await user.click(within(first).getByRole("button", { name: button }));
    expect(shell.calls("resolve_conflict")).toEqual([{ path: LETTER.path, keep }]);
    // One answer at a time.
    expect(screen.getAllByRole("button", { name: "Garder cette version" })[1]).toBeDisabled();
    await act(async () => answer.resolve({ path: LETTER.originalPath }));
    await waitFor(() => expect(screen.getByText("1 conflit à régler")).toBeInTheDocument());
    expect(screen.queryByText("/Famille/Courrier/Lettre.odt")).toBeNull();
  });

  it("“Garder les deux” asks for a name, prefilled, and answers with it", async () => {
    const user = userEvent.setup();
    let listed = [LETTER];
    const shell = installConflicts(() => listed, {
      resolve_conflict: () => {
        listed = [];
        return { path: "/Famille/Courrier/Lettre de Camille.odt" };
      },
    });
    render(<App />);
    const box = await panel();
    await user.click(within(box).getByRole("button", { name: "Garder les deux" }));
    const input = within(box).getByRole("textbox", { name: "Nouveau nom de la copie" });
    expect(input).toHaveValue("Lettre (version Portable).odt");
    expect(input).toHaveFocus();
    const confirm = within(box).getByRole("button", { name: "Garder les deux" });
    await user.clear(input);
    expect(confirm).toBeDisabled();
    await user.type(input, "a/b.odt");
    expect(confirm).toBeDisabled();
    await user.clear(input);
    await user.type(input, "  Lettre de Camille.odt {Enter}");
    expect(shell.calls("resolve_conflict")).toEqual([
      { path: LETTER.path, keep: "both", name: "Lettre de Camille.odt" },
    ]);
    await waitFor(() => expect(screen.queryByText(/à régler$/)).toBeNull());
  });

  it("“Annuler” and Escape leave the name unasked, answering nothing", async () => {
    const user = userEvent.setup();
    const shell = installConflicts(() => [LETTER], { resolve_conflict: () => ({ path: "" }) });
    render(<App />);
    const box = await panel();
    await user.click(within(box).getByRole("button", { name: "Garder les deux" }));
    await user.click(within(box).getByRole("button", { name: "Annuler" }));
    expect(within(box).queryByRole("textbox")).toBeNull();
    await user.click(within(box).getByRole("button", { name: "Garder les deux" }));
    await user.keyboard("{Escape}");
    expect(within(box).queryByRole("textbox")).toBeNull();
    expect(shell.calls("resolve_conflict")).toEqual([]);
  });

  it("shows a refused answer in the error line and keeps the conflict", async () => {
    const user = userEvent.setup();
    installConflicts(() => [LETTER], {
      resolve_conflict: () => {
        throw { code: "other", message: "Un fichier porte déjà ce nom." };
      },
    });
    render(<App />);
    await user.click(within(await panel()).getByRole("button", { name: "Garder l'original" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Un fichier porte déjà ce nom.");
    expect(screen.getByText("1 conflit à régler")).toBeInTheDocument();
  });

  it.each<{ button: string; local: string }>([
    {
      button: "Ouvrir Lettre (conflit Portable 2026-12-14 18h42).odt",
      local: "/home/test/Coffre/Courrier/Lettre (conflit Portable 2026-12-14 18h42).odt",
    },
    { button: "Ouvrir Lettre.odt", local: "/home/test/Coffre/Courrier/Lettre.odt" },
  ])("“$button” shows the local file in its folder", async ({ button, local }) => {
    const user = userEvent.setup();
    const shell = installConflicts(() => [LETTER]);
    render(<App />);
    const open = within(await panel()).getByRole("button", { name: button });
    expect(open).toHaveTextContent("Ouvrir");
    await user.click(open);
    expect(shell.shell.services.opener.open).toHaveBeenCalledWith(local);
  });

  it.each([
    { event: "sync:status", payload: { phase: "idle", message: "1 conflit" } },
    { event: "sync:pass", payload: { filesTotal: 2, filesDone: 1, bytesTotal: 0, bytesDone: 0 } },
  ])("appears on the next $event event", async ({ event, payload }) => {
    let listed: ConflictCopy[] = [];
    const shell = installConflicts(() => listed);
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.live()).toContain(event));
    await waitFor(() => expect(shell.calls("list_conflicts").length).toBeGreaterThan(0));
    await act(async () => {});
    expect(screen.queryByText(/à régler$/)).toBeNull();
    listed = [LIST];
    act(() => shell.emit(event, payload));
    expect(await screen.findByText("1 conflit à régler")).toBeInTheDocument();
  });

  it("asks one listing at a time and ends on the newest answer", async () => {
    const answers = [deferred<ConflictCopy[]>(), deferred<ConflictCopy[]>()];
    let asked = 0;
    const shell = installConflicts(() => answers[asked++]?.promise ?? []);
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.live()).toContain("sync:pass"));
    await waitFor(() => expect(asked).toBe(1));
    // A burst of events while the first listing is on its way: one more listing, not five.
    for (let i = 0; i < 5; i++) {
      act(() =>
        shell.emit("sync:pass", { filesTotal: 5, filesDone: i, bytesTotal: 0, bytesDone: 0 }),
      );
    }
    expect(asked).toBe(1);
    await act(async () => answers[0]?.resolve([LETTER, LIST]));
    await waitFor(() => expect(asked).toBe(2));
    await act(async () => answers[1]?.resolve([LIST]));
    expect(await screen.findByText("1 conflit à régler")).toBeInTheDocument();
    expect(asked).toBe(2);
  });
});
