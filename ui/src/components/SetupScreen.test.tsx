import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import { deferred, installShell } from "../test/fakeShell";
import type { Session, Zone } from "../types";

const FOLDER_BUTTON = { name: "Choisir le dossier…" } as const;
const READ_ONLY: Zone[] = [
  { path: "/Archives", name: "Archives", writable: false },
  { path: "/Partage", name: "Partage", writable: false },
];

function installSetup(commands: Record<string, (args: Record<string, unknown>) => unknown>) {
  return installShell({
    get_session: () => ({ connected: true, org: "Martin", syncZone: null, syncRoot: null }),
    get_sync_status: () => ({ phase: "disabled" }),
    list_held_deletions: () => [],
    ...commands,
  });
}

describe("zone fetching", () => {
  it("chooses the one writable zone among read-only ones without asking", async () => {
    const answer = deferred<Session>();
    const shell = installSetup({
      list_zones: () => [
        READ_ONLY[0],
        { path: "/Famille", name: "Famille", writable: true },
        READ_ONLY[1],
      ],
      set_sync_zone: () => answer.promise,
    });
    render(<App />);
    await waitFor(() => expect(shell.calls("set_sync_zone")).toEqual([{ path: "/Famille" }]));
    expect(screen.getByRole("button", FOLDER_BUTTON)).toBeDisabled();
    expect(
      screen.queryByText("Quelle partie du coffre voulez-vous garder sur cet ordinateur ?"),
    ).toBeNull();
    await act(async () =>
      answer.resolve({ connected: true, org: "Martin", syncZone: "/Famille", syncRoot: null }),
    );
    expect(screen.getByRole("button", FOLDER_BUTTON)).toBeEnabled();
    expect(shell.calls("list_zones")).toHaveLength(1);
  });

  it("offers two writable zones in the order of the answer and chooses neither", async () => {
    const user = userEvent.setup();
    const shell = installSetup({
      list_zones: () => [
        { path: "/Travail", name: "Travail", writable: true },
        READ_ONLY[0],
        { path: "/Famille", name: "Famille", writable: true },
      ],
      set_sync_zone: ({ path }) => ({ connected: true, syncZone: path, syncRoot: null }),
    });
    render(<App />);
    await screen.findByText("Quelle partie du coffre voulez-vous garder sur cet ordinateur ?");
    const choices = screen.getAllByRole("button").filter((b) => b.classList.contains("choice"));
    expect(choices.map((b) => b.textContent)).toEqual(["Travail", "Famille"]);
    expect(shell.calls("set_sync_zone")).toEqual([]);
    await user.click(screen.getByRole("button", { name: "Famille" }));
    expect(shell.calls("set_sync_zone")).toEqual([{ path: "/Famille" }]);
    expect(await screen.findByRole("button", FOLDER_BUTTON)).toBeEnabled();
  });

  it.each([
    { name: "no writable zone", list_zones: () => READ_ONLY, set_sync_zone: () => null },
    {
      name: "list_zones failing",
      list_zones: () => {
        throw { code: "network", message: "Le coffre est injoignable." };
      },
      set_sync_zone: () => null,
    },
    {
      name: "the automatic choice failing",
      list_zones: () => [{ path: "/Famille", name: "Famille", writable: true }],
      set_sync_zone: () => {
        throw { code: "network", message: "Le coffre est injoignable." };
      },
    },
  ])("$name leaves the folder button disabled and shows no error", async (table) => {
    const shell = installSetup({
      list_zones: table.list_zones,
      set_sync_zone: table.set_sync_zone,
    });
    render(<App />);
    await waitFor(() => expect(shell.calls("list_zones")).toHaveLength(1));
    await act(async () => {});
    expect(screen.getByRole("button", FOLDER_BUTTON)).toBeDisabled();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: "Famille" })).toBeNull();
  });

  it("shows the message of a zone choice that fails, and keeps the choices", async () => {
    const user = userEvent.setup();
    installSetup({
      list_zones: () => [
        { path: "/Travail", name: "Travail", writable: true },
        { path: "/Famille", name: "Famille", writable: true },
      ],
      set_sync_zone: () => {
        throw { code: "forbidden", message: "Accès refusé." };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Travail" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Accès refusé.");
    expect(screen.getByRole("button", { name: "Famille" })).toBeEnabled();
  });

  it("does not list zones when the session already has one", async () => {
    const shell = installSetup({
      get_session: () => ({ connected: true, syncZone: "/Famille", syncRoot: null }),
    });
    render(<App />);
    expect(await screen.findByRole("button", FOLDER_BUTTON)).toBeEnabled();
    expect(shell.calls("list_zones")).toEqual([]);
  });
});

describe("household line", () => {
  it.each([
    { org: "Martin", line: "Foyer Martin" },
    { org: "", line: "Votre foyer" },
    { org: null, line: "Votre foyer" },
    { org: undefined, line: "Votre foyer" },
  ])("org $org reads “$line”", async ({ org, line }) => {
    installSetup({
      get_session: () => ({ connected: true, org, syncZone: "/Famille", syncRoot: null }),
    });
    render(<App />);
    expect(await screen.findByText(line)).toHaveClass("kicker");
  });
});

describe("folder choice and adopt flow", () => {
  const ZONED = { connected: true, org: "Martin", syncZone: "/Famille", syncRoot: null };

  it("opens the dialog in the home folder and shows the dashboard once the folder is accepted", async () => {
    const user = userEvent.setup();
    const shell = installSetup({
      get_session: () => ZONED,
      set_sync_root: ({ path }) => ({ ...ZONED, syncRoot: path }),
    });
    render(<App />);
    await user.click(await screen.findByRole("button", FOLDER_BUTTON));
    expect(await screen.findByText("Coffre synchronisé")).toBeInTheDocument();
    expect(shell.openFolder).toHaveBeenCalledWith({
      title: "Choisissez le dossier du coffre",
      defaultPath: "/home/test",
    });
    expect(shell.calls("set_sync_root")).toEqual([{ path: "/home/test/Coffre", adopt: false }]);
  });

  it.each([
    {
      message: "Ce dossier contient le miroir d'un autre compte.",
      reason: "Ce dossier contient le miroir d'un autre compte.",
    },
    { message: undefined, reason: "Ce dossier appartient à un autre compte." },
  ])(
    "a wrong_owner refusal shows “$reason”, and confirming adopts the same folder",
    async ({ message, reason }) => {
      const user = userEvent.setup();
      const shell = installSetup({
        get_session: () => ZONED,
        set_sync_root: ({ path, adopt }) => {
          if (!adopt)
            throw message === undefined
              ? { code: "wrong_owner" }
              : { code: "wrong_owner", message };
          return { ...ZONED, syncRoot: path };
        },
      });
      render(<App />);
      await user.click(await screen.findByRole("button", FOLDER_BUTTON));
      expect(await screen.findByText(reason)).toBeInTheDocument();
      expect(screen.queryByText(reason)?.closest(".warn")).not.toBeNull();
      expect(document.querySelector(".error")).toBeNull();

      await user.click(screen.getByRole("button", { name: "Utiliser ce dossier quand même" }));
      expect(await screen.findByText("Coffre synchronisé")).toBeInTheDocument();
      expect(shell.calls("set_sync_root")).toEqual([
        { path: "/home/test/Coffre", adopt: false },
        { path: "/home/test/Coffre", adopt: true },
      ]);
      expect(shell.openFolder).toHaveBeenCalledTimes(1);
    },
  );

  it("keeps the warning box when the dialog is then cancelled", async () => {
    const user = userEvent.setup();
    const shell = installSetup({
      get_session: () => ZONED,
      set_sync_root: () => {
        throw { code: "wrong_owner", message: "Autre compte." };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", FOLDER_BUTTON));
    await screen.findByText("Autre compte.");
    shell.openFolder.mockResolvedValueOnce(null);
    await user.click(screen.getByRole("button", FOLDER_BUTTON));
    await waitFor(() => expect(shell.openFolder).toHaveBeenCalledTimes(2));
    expect(screen.getByRole("button", FOLDER_BUTTON)).toBeEnabled();
    expect(screen.getByText("Autre compte.")).toBeInTheDocument();
    expect(shell.calls("set_sync_root")).toHaveLength(1);
    expect(document.querySelector(".error")).toBeNull();
  });

  it("shows any other refusal in the error line and keeps an earlier warning", async () => {
    const user = userEvent.setup();
    let attempt = 0;
    installSetup({
      get_session: () => ZONED,
      set_sync_root: () => {
        attempt += 1;
        throw attempt === 1
          ? { code: "wrong_owner", message: "Autre compte." }
          : { code: "other", message: "création de /x : Permission denied" };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", FOLDER_BUTTON));
    await screen.findByText("Autre compte.");
    await user.click(screen.getByRole("button", FOLDER_BUTTON));
    expect(await screen.findByText("création de /x : Permission denied")).toHaveClass("error");
    expect(screen.getByText("Autre compte.")).toBeInTheDocument();
  });

  it("relabels and disables the folder button while working", async () => {
    const user = userEvent.setup();
    const pending = deferred<Session>();
    installSetup({ get_session: () => ZONED, set_sync_root: () => pending.promise });
    render(<App />);
    await user.click(await screen.findByRole("button", FOLDER_BUTTON));
    expect(await screen.findByRole("button", { name: "Un instant…" })).toBeDisabled();
    await act(async () => pending.resolve({ ...ZONED, syncRoot: "/home/test/Coffre" }));
    expect(await screen.findByText("Coffre synchronisé")).toBeInTheDocument();
  });

  it("the dashboard's “Changer de dossier…” shows its own warning box", async () => {
    const user = userEvent.setup();
    installSetup({
      get_session: () => ({ ...ZONED, syncRoot: "/home/test/Ancien" }),
      set_sync_root: () => {
        throw { code: "wrong_owner", message: "Autre compte." };
      },
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Changer de dossier…" }));
    expect(await screen.findByText("Autre compte.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Utiliser ce dossier quand même" })).toBeEnabled();
  });
});

describe("the connected account", () => {
  it("names the account and household, and 'Ce n'est pas moi' disconnects", async () => {
    const user = userEvent.setup();
    const shell = installShell({
      get_session: () => ({
        connected: true,
        username: "lea@example.org",
        org: "Martin",
        syncZone: "/Famille",
        syncRoot: null,
      }),
      get_sync_status: () => ({ phase: "disabled" }),
      list_held_deletions: () => [],
      disconnect: () => ({ connected: false, username: null, org: null }),
    });
    render(<App />);
    const line = await screen.findByText(/Connecté au compte/);
    expect(line.textContent).toBe("Connecté au compte lea@example.org du foyer Martin.");
    await user.click(screen.getByRole("button", { name: "Ce n'est pas moi" }));
    await waitFor(() => expect(shell.calls("disconnect")).toHaveLength(1));
    // Back to pairing: the token of the wrong account is forgotten by the command.
    await screen.findByRole("button", { name: "Connecter cet ordinateur" });
  });
});
