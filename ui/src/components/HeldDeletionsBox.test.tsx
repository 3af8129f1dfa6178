import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import { DASHBOARD_SESSION, deferred, installShell } from "../test/fakeShell";

const paths = (n: number) => Array.from({ length: n }, (_, i) => `/Famille/f${i}.txt`);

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
      answer: { side: "drive", paths: paths(24), count: 24 },
      texts: [
        "24 fichiers ont été supprimés de ce dossier. Ombrix attend votre accord avant de les supprimer aussi du coffre.",
      ],
    },
    {
      name: "the engine's own form: the drive's side is \"remote\", approval state included",
      answer: [{ side: "remote", paths: paths(3), count: 3, approved: false }],
      texts: [
        "3 fichiers ont été supprimés de ce dossier. Ombrix attend votre accord avant de les supprimer aussi du coffre.",
      ],
    },
    {
      name: "local side, one file",
      answer: { side: "local", paths: paths(1), count: 1 },
      texts: [
        "1 fichier a disparu du coffre. Ombrix attend votre accord avant de le supprimer aussi de cet ordinateur.",
      ],
    },
    {
      name: "a record without count counts its paths",
      answer: { side: "local", paths: paths(3) },
      texts: [
        "3 fichiers ont disparu du coffre. Ombrix attend votre accord avant de les supprimer aussi de cet ordinateur.",
      ],
    },
    {
      name: "both sides in a list",
      answer: [
        { side: "drive", paths: paths(2), count: 2 },
        { side: "local", paths: paths(5), count: 5 },
      ],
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
    { name: "null", answer: null },
    { name: "an empty object", answer: {} },
    { name: "an empty list", answer: [] },
    { name: "a zero count", answer: { side: "drive", paths: [], count: 0 } },
    { name: "an unknown side", answer: { side: "moon", paths: paths(4), count: 4 } },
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
    let held: unknown = null;
    const shell = installHeld(() => held);
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.live()).toHaveLength(4));
    expect(screen.queryByText("Suppression en attente")).toBeNull();
    held = { side: "drive", paths: paths(30), count: 30 };
    act(() => shell.emit("sync:status", { phase: "error", message: "Suppressions retenues." }));
    expect(await screen.findByText("Suppression en attente")).toBeInTheDocument();
  });

  it.each([
    { button: "Restaurer les fichiers", cmd: "restore_held_deletions" },
    { button: "Appliquer la suppression", cmd: "apply_held_deletions" },
  ])("“$button” calls $cmd under runAction and the box goes", async ({ button, cmd }) => {
    const user = userEvent.setup();
    let held: unknown = { side: "drive", paths: paths(30), count: 30 };
    const pending = deferred<null>();
    const shell = installHeld(() => held, {
      [cmd]: () => {
        held = null;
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
    await act(async () => pending.resolve(null));
    await waitFor(() => expect(screen.queryByText("Suppression en attente")).toBeNull());
  });

  it("names the first 20 paths and counts the others", async () => {
    installHeld(() => ({ side: "remote", paths: paths(23), count: 23 }));
    render(<App />);
    expect(await screen.findByText("Suppression en attente")).toBeInTheDocument();
    const items = screen.getAllByRole("listitem").map((item) => item.textContent);
    expect(items).toEqual([...paths(20), "et 3 autres"]);
  });

  it("counts one other in the singular, and names all paths when there are few", async () => {
    installHeld(() => [
      { side: "remote", paths: paths(21), count: 21 },
      { side: "local", paths: ["/Famille/seul.txt"], count: 1 },
    ]);
    render(<App />);
    await screen.findByText("Suppression en attente");
    const items = screen.getAllByRole("listitem").map((item) => item.textContent);
    expect(items).toEqual([...paths(20), "et 1 autre", "/Famille/seul.txt"]);
  });

  it("goes at once on the command's answer, before any pass, and hides a confirmed set", async () => {
    const user = userEvent.setup();
    const listed = { side: "remote", paths: paths(30), count: 30, approved: false };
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
    installHeld(() => ({ side: "drive", paths: paths(30), count: 30 }), {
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
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let asked = 0;
    const shell = installHeld(() => answers[asked++]?.promise ?? null);
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.live()).toHaveLength(4));
    act(() => shell.emit("sync:status", { phase: "idle" }));
    await waitFor(() => expect(asked).toBe(2));
    // The newer request says nothing is held; the first, older one answers afterwards.
    await act(async () => answers[1]?.resolve(null));
    await act(async () => answers[0]?.resolve({ side: "drive", paths: paths(30), count: 30 }));
    expect(screen.queryByText("Suppression en attente")).toBeNull();
  });
});
