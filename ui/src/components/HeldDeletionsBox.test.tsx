import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import type { HeldDeletionSet } from "../contract";
import { DASHBOARD_SESSION, deferred, installShell } from "../test/fakeShell";

const paths = (n: number) => Array.from({ length: n }, (_, i) => `/Famille/f${i}.txt`);

/** One held set as the native side sends it: its paths, their count, not yet approved. */
const held = (side: HeldDeletionSet["side"], list: string[]): HeldDeletionSet => ({
  side,
  paths: list,
  count: list.length,
  approved: false,
});

function installHeld(list: () => unknown, extra: Record<string, () => unknown> = {}) {
  return installShell({
    get_session: () => DASHBOARD_SESSION,
    get_sync_status: () => ({ phase: "error", message: "Suppressions retenues." }),
    list_held_deletions: list,
    ...extra,
  });
}

describe("held deletions box", () => {
  it.each([
    {
      name: "drive side",
      answer: [held("remote", paths(24))],
      texts: [
        "24 fichiers ont été supprimés de ce dossier. Ombrix attend votre accord avant de les supprimer aussi du coffre.",
      ],
    },
    {
      name: "local side, one file",
      answer: [held("local", paths(1))],
      texts: [
        "1 fichier a disparu du coffre. Ombrix attend votre accord avant de le supprimer aussi de cet ordinateur.",
      ],
    },
    {
      name: "local side, several files",
      answer: [held("local", paths(3))],
      texts: [
        "3 fichiers ont disparu du coffre. Ombrix attend votre accord avant de les supprimer aussi de cet ordinateur.",
      ],
    },
    {
      name: "both sides in a list",
      answer: [held("remote", paths(2)), held("local", paths(5))],
      texts: [
        "2 fichiers ont été supprimés de ce dossier. Ombrix attend votre accord avant de les supprimer aussi du coffre.",
        "5 fichiers ont disparu du coffre. Ombrix attend votre accord avant de les supprimer aussi de cet ordinateur.",
      ],
    },
  ])("$name", async ({ answer, texts }) => {
    installHeld(() => answer);
    render(<App />);
    expect(await screen.findByText("Suppression en attente")).toBeInTheDocument();
    for (const text of texts) expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getByText("Suppression en attente").closest(".warn")).not.toBeNull();
  });

  it.each([
    { name: "an empty list", answer: [] },
    { name: "a set with no path", answer: [held("remote", [])] },
    { name: "a set already approved", answer: [{ ...held("local", paths(4)), approved: true }] },
  ])("shows no box for $name", async ({ answer }) => {
    const shell = installHeld(() => answer);
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.calls("list_held_deletions").length).toBeGreaterThan(0));
    await act(async () => {});
    expect(screen.queryByText("Suppression en attente")).toBeNull();
  });

  it("shows no box when the command is unknown to the native side", async () => {
    installShell({
      get_session: () => DASHBOARD_SESSION,
      get_sync_status: () => ({ phase: "idle" }),
    });
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await act(async () => {});
    expect(screen.queryByText("Suppression en attente")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("appears on the next status event", async () => {
    let listed: HeldDeletionSet[] = [];
    const shell = installHeld(() => listed);
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.live()).toHaveLength(4));
    expect(screen.queryByText("Suppression en attente")).toBeNull();
    listed = [held("remote", paths(30))];
    act(() => shell.emit("sync:status", { phase: "error", message: "Suppressions retenues." }));
    expect(await screen.findByText("Suppression en attente")).toBeInTheDocument();
  });

  it.each([
    { button: "Restaurer les fichiers", cmd: "restore_held_deletions" },
    { button: "Appliquer la suppression", cmd: "apply_held_deletions" },
  ])("“$button” calls $cmd under runAction and the box goes", async ({ button, cmd }) => {
    const user = userEvent.setup();
    let listed = [held("remote", paths(30))];
    const pending = deferred<HeldDeletionSet[]>();
    const shell = installHeld(() => listed, {
      [cmd]: () => {
        listed = [];
        return pending.promise;
      },
    });
    render(<App />);
    // The box names the paths now: role queries over it are slow, wait on its title first.
    await screen.findByText("Suppression en attente");
    await user.click(screen.getByRole("button", { name: button }));
    expect(shell.calls(cmd)).toEqual([{}]);
    expect(screen.getByRole("button", { name: "Restaurer les fichiers" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Appliquer la suppression" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Déconnecter" })).toBeDisabled();
    await act(async () => pending.resolve([]));
    await waitFor(() => expect(screen.queryByText("Suppression en attente")).toBeNull());
  });

  it("names the first 20 paths and counts the others", async () => {
    installHeld(() => [held("remote", paths(23))]);
    render(<App />);
    expect(await screen.findByText("Suppression en attente")).toBeInTheDocument();
    const items = screen.getAllByRole("listitem").map((item) => item.textContent);
    expect(items).toEqual([...paths(20), "et 3 autres"]);
  });

  it("counts one other in the singular, and names all paths when there are few", async () => {
    installHeld(() => [held("remote", paths(21)), held("local", ["/Famille/seul.txt"])]);
    render(<App />);
    await screen.findByText("Suppression en attente");
    const items = screen.getAllByRole("listitem").map((item) => item.textContent);
    expect(items).toEqual([...paths(20), "et 1 autre", "/Famille/seul.txt"]);
  });

  it("goes at once on the command's answer, before any pass, and hides a confirmed set", async () => {
    const user = userEvent.setup();
    const listed = held("remote", paths(30));
    // The list keeps answering the held set: only the command's answer tells it was confirmed.
    installHeld(() => [listed], {
      apply_held_deletions: () => [{ ...listed, approved: true }],
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Appliquer la suppression" }));
    await waitFor(() => expect(screen.queryByText("Suppression en attente")).toBeNull());
    expect(screen.queryByRole("button", { name: "Appliquer la suppression" })).toBeNull();
  });

  it("shows a failure in the error line and keeps the box", async () => {
    const user = userEvent.setup();
    installHeld(() => [held("remote", paths(30))], {
      restore_held_deletions: () => {
        throw { code: "busy", message: "Une synchronisation est en cours." };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Restaurer les fichiers" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Une synchronisation est en cours.");
    expect(screen.getByText("Suppression en attente")).toBeInTheDocument();
  });
});

describe("held deletions refresh", () => {
  it("keeps the answer of the latest request when an older one arrives last", async () => {
    const answers = [
      deferred<HeldDeletionSet[]>(),
      deferred<HeldDeletionSet[]>(),
      deferred<HeldDeletionSet[]>(),
    ];
    let asked = 0;
    const shell = installHeld(() => answers[asked++]?.promise ?? []);
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.live()).toHaveLength(4));
    act(() => shell.emit("sync:status", { phase: "idle" }));
    await waitFor(() => expect(asked).toBe(2));
    // The newer request says nothing is held; the first, older one answers afterwards.
    await act(async () => answers[1]?.resolve([]));
    await act(async () => answers[0]?.resolve([held("remote", paths(30))]));
    expect(screen.queryByText("Suppression en attente")).toBeNull();
  });
});
