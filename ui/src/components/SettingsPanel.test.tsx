import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { DASHBOARD_SESSION, installShell } from "../test/fakeShell";
import type { Session, SyncOptions } from "../types";
import { SAVED, SettingsPanel } from "./SettingsPanel";
import { FIELD_MESSAGES } from "./settingsForm";

const OPTIONS: SyncOptions = {
  pauseOnMetered: true,
  maxDownloadKiBps: null,
  maxUploadKiBps: 256,
  deletionGuardPercent: 50,
  transferConcurrency: 4,
};

const SESSION: Session = { ...DASHBOARD_SESSION, notifications: true };

/** The zone's tree: folder → its entries (files too, as list_dir answers). */
const DRIVE: Record<string, { path: string; name: string; isDir: boolean }[]> = {
  "/Famille": [
    { path: "/Famille/Photos", name: "Photos", isDir: true },
    { path: "/Famille/Vidéos", name: "Vidéos", isDir: true },
    { path: "/Famille/lettre.pdf", name: "lettre.pdf", isDir: false },
  ],
  "/Famille/Vidéos": [{ path: "/Famille/Vidéos/Vacances", name: "Vacances", isDir: true }],
  "/Famille/Photos": [],
};

type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;

async function renderPanel(extra: Handlers = {}, session: Session = SESSION) {
  let options = OPTIONS;
  let excluded: string[] = [];
  let autostart = false;
  const shell = installShell({
    get_sync_options: () => options,
    set_sync_options: (args) => {
      options = args as SyncOptions;
      return options;
    },
    list_excluded_folders: () => excluded,
    set_excluded_folders: (args) => {
      excluded = args.paths as string[];
      return excluded;
    },
    get_autostart: () => ({ enabled: autostart }),
    set_autostart: (args) => {
      autostart = args.enabled as boolean;
      return { enabled: autostart };
    },
    set_notifications: (args) => ({ ...session, notifications: args.enabled }),
    list_dir: (args) => {
      const entries = DRIVE[args.path as string];
      if (!entries) throw { code: "not_found", message: "Introuvable." };
      return entries;
    },
    ...extra,
  });
  const setSession = vi.fn();
  const onClose = vi.fn();
  render(<SettingsPanel session={session} setSession={setSession} onClose={onClose} />);
  await screen.findByRole("button", { name: "Enregistrer" });
  await waitFor(() => folder("/Famille/Photos"));
  return { shell, setSession, onClose };
}

const field = (label: string) => screen.getByLabelText(new RegExp(`^${label}`)) as HTMLInputElement;
const box = (label: string) => screen.getByLabelText(label, { exact: false }) as HTMLInputElement;
/** A folder's box in the tree. */
const folder = (path: string) => {
  const found = document.querySelector(`input[data-path="${path}"]`);
  if (!(found instanceof HTMLInputElement)) throw new Error(`no box for ${path}`);
  return found;
};

describe("reading the settings", () => {
  it("shows what the native side answers", async () => {
    await renderPanel({
      get_sync_options: () => ({ ...OPTIONS, pauseOnMetered: false, transferConcurrency: 8 }),
      get_autostart: () => ({ enabled: true }),
      list_excluded_folders: () => ["/Famille/Vidéos"],
    });
    expect(screen.getByRole("heading", { name: "Réglages" })).toBeInTheDocument();
    expect(box("Notifications").checked).toBe(true);
    expect(box("Démarrer à l'ouverture de session").checked).toBe(true);
    expect(box("Suspendre sur une connexion limitée").checked).toBe(false);
    expect(field("Limite de réception").value).toBe("");
    expect(field("Limite d'envoi").value).toBe("256");
    expect(field("Seuil de suppression").value).toBe("50");
    expect(field("Transferts simultanés").value).toBe("8");
    expect(folder("/Famille/Photos").checked).toBe(true);
    expect(folder("/Famille/Vidéos").checked).toBe(false);
    expect(screen.getByText("non synchronisé")).toBeInTheDocument();
    // Only folders, and only the zone's first level until one is opened.
    expect(screen.queryByText("lettre.pdf")).toBeNull();
    expect(screen.queryByLabelText("Vacances")).toBeNull();
    expect(
      screen.getByText(/sa copie reste en place mais n'est plus synchronisée/),
    ).toBeInTheDocument();
  });

  it("says why start at login is not offered, and leaves its box off", async () => {
    const { shell } = await renderPanel({
      get_autostart: () => {
        throw {
          code: "other",
          message: "Le démarrage à l'ouverture de session n'est pas disponible ici.",
        };
      },
    });
    expect(box("Démarrer à l'ouverture de session").disabled).toBe(true);
    expect(
      screen.getByText("Le démarrage à l'ouverture de session n'est pas disponible ici."),
    ).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Enregistrer" }));
    expect(await screen.findByText(SAVED)).toBeInTheDocument();
    expect(shell.calls("set_autostart")).toEqual([]);
  });

  it("shows the error when the options cannot be read", async () => {
    installShell({
      get_sync_options: () => {
        throw { code: "other", message: "lecture de settings.json : refusé" };
      },
      list_excluded_folders: () => [],
      get_autostart: () => ({ enabled: false }),
    });
    render(<SettingsPanel session={SESSION} setSession={vi.fn()} onClose={vi.fn()} />);
    expect(await screen.findByRole("alert")).toHaveTextContent("lecture de settings.json : refusé");
    expect(screen.queryByRole("button", { name: "Enregistrer" })).toBeNull();
  });
});

describe("saving", () => {
  it.each<{
    name: string;
    act: () => Promise<void>;
    options: Partial<SyncOptions>;
    others: Record<string, unknown[]>;
  }>([
    {
      name: "nothing changed: the options only",
      act: async () => {},
      options: {},
      others: { set_notifications: [], set_autostart: [], set_excluded_folders: [] },
    },
    {
      name: "a download limit",
      act: async () => {
        await userEvent.type(field("Limite de réception"), "1024");
      },
      options: { maxDownloadKiBps: 1024 },
      others: { set_excluded_folders: [] },
    },
    {
      name: "the upload limit emptied is no limit",
      act: async () => {
        await userEvent.clear(field("Limite d'envoi"));
      },
      options: { maxUploadKiBps: null },
      others: {},
    },
    {
      name: "the guard, the transfers and the metered pause",
      act: async () => {
        await userEvent.clear(field("Seuil de suppression"));
        await userEvent.type(field("Seuil de suppression"), "20");
        await userEvent.clear(field("Transferts simultanés"));
        await userEvent.type(field("Transferts simultanés"), "2");
        await userEvent.click(box("Suspendre sur une connexion limitée"));
      },
      options: { deletionGuardPercent: 20, transferConcurrency: 2, pauseOnMetered: false },
      others: {},
    },
    {
      name: "notifications off",
      act: async () => {
        await userEvent.click(box("Notifications"));
      },
      options: {},
      others: { set_notifications: [{ enabled: false }] },
    },
    {
      name: "start at login on",
      act: async () => {
        await userEvent.click(box("Démarrer à l'ouverture de session"));
      },
      options: {},
      others: { set_autostart: [{ enabled: true }] },
    },
    {
      name: "a folder left out",
      act: async () => {
        await userEvent.click(folder("/Famille/Vidéos"));
      },
      options: {},
      others: { set_excluded_folders: [{ paths: ["/Famille/Vidéos"] }] },
    },
  ])("$name", async ({ act, options, others }) => {
    const { shell, setSession } = await renderPanel();
    await act();
    await userEvent.click(screen.getByRole("button", { name: "Enregistrer" }));
    expect(await screen.findByText(SAVED)).toHaveAttribute("role", "status");
    expect(shell.calls("set_sync_options")).toEqual([{ ...OPTIONS, ...options }]);
    for (const [command, calls] of Object.entries(others)) {
      expect(shell.calls(command)).toEqual(calls);
    }
    if ((others.set_notifications ?? []).length > 0) {
      expect(setSession).toHaveBeenCalledWith({ ...SESSION, notifications: false });
    } else {
      expect(setSession).not.toHaveBeenCalled();
    }
  });

  it.each<{ label: string; value: string; message: string }>([
    { label: "Limite de réception", value: "0", message: FIELD_MESSAGES.maxDownloadKiBps },
    { label: "Limite d'envoi", value: "beaucoup", message: FIELD_MESSAGES.maxUploadKiBps },
    { label: "Seuil de suppression", value: "150", message: FIELD_MESSAGES.deletionGuardPercent },
    { label: "Transferts simultanés", value: "32", message: FIELD_MESSAGES.transferConcurrency },
  ])("refuses $label “$value” in French and sends nothing", async ({ label, value, message }) => {
    const { shell } = await renderPanel();
    await userEvent.clear(field(label));
    await userEvent.type(field(label), value);
    await userEvent.click(screen.getByRole("button", { name: "Enregistrer" }));
    expect(await screen.findByText(message)).toHaveAttribute("role", "alert");
    expect(field(label)).toHaveAttribute("aria-invalid", "true");
    expect(screen.queryByText(SAVED)).toBeNull();
    expect(shell.calls("set_sync_options")).toEqual([]);
    // Corrected, it goes.
    await userEvent.clear(field(label));
    await userEvent.type(field(label), "3");
    await userEvent.click(screen.getByRole("button", { name: "Enregistrer" }));
    expect(await screen.findByText(SAVED)).toBeInTheDocument();
    expect(screen.queryByText(message)).toBeNull();
  });

  it("shows the command's error and no confirmation", async () => {
    const refusal =
      "Le dossier « /Famille/Vidéos » n'existe pas dans le coffre : rien n'a été changé.";
    await renderPanel({
      set_excluded_folders: () => {
        throw { code: "other", message: refusal, detail: null };
      },
    });
    await userEvent.click(folder("/Famille/Vidéos"));
    await userEvent.click(screen.getByRole("button", { name: "Enregistrer" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(refusal);
    expect(screen.queryByText(SAVED)).toBeNull();
    // A new change clears the old outcome.
    await userEvent.click(folder("/Famille/Photos"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("disables the form while saving", async () => {
    let release: (value: SyncOptions) => void = () => {};
    await renderPanel({
      set_sync_options: () => new Promise<SyncOptions>((resolve) => (release = resolve)),
    });
    await userEvent.click(screen.getByRole("button", { name: "Enregistrer" }));
    const saving = await screen.findByRole("button", { name: "Enregistrement…" });
    expect(saving).toBeDisabled();
    expect(field("Limite de réception")).toBeDisabled();
    expect(folder("/Famille/Photos")).toBeDisabled();
    release(OPTIONS);
    expect(await screen.findByText(SAVED)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Enregistrer" })).toBeEnabled();
  });
});

describe("the folder tree", () => {
  it("reads a level when it is opened, once", async () => {
    const { shell } = await renderPanel();
    expect(shell.calls("list_dir")).toEqual([{ path: "/Famille" }]);
    const open = screen.getByRole("button", { name: "Déplier Vidéos" });
    await userEvent.click(open);
    expect(await screen.findByLabelText("Vacances")).toBeInTheDocument();
    expect(open).toHaveAttribute("aria-expanded", "true");
    await userEvent.click(screen.getByRole("button", { name: "Replier Vidéos" }));
    expect(screen.queryByLabelText("Vacances")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Déplier Vidéos" }));
    await screen.findByLabelText("Vacances");
    await userEvent.click(screen.getByRole("button", { name: "Déplier Photos" }));
    expect(await screen.findByText("Aucun sous-dossier.")).toBeInTheDocument();
    expect(shell.calls("list_dir")).toEqual([
      { path: "/Famille" },
      { path: "/Famille/Vidéos" },
      { path: "/Famille/Photos" },
    ]);
  });

  it("leaves a folder's children out with it", async () => {
    const { shell } = await renderPanel({
      list_excluded_folders: () => ["/Famille/Vidéos/Vacances"],
    });
    await userEvent.click(screen.getByRole("button", { name: "Déplier Vidéos" }));
    const child = await waitFor(() => folder("/Famille/Vidéos/Vacances"));
    expect(child.checked).toBe(false);
    expect(child.disabled).toBe(false);
    await userEvent.click(folder("/Famille/Vidéos"));
    expect(child.checked).toBe(false);
    expect(child.disabled).toBe(true);
    await userEvent.click(screen.getByRole("button", { name: "Enregistrer" }));
    await screen.findByText(SAVED);
    expect(shell.calls("set_excluded_folders")).toEqual([{ paths: ["/Famille/Vidéos"] }]);
    // Ticked again, both are mirrored.
    await userEvent.click(folder("/Famille/Vidéos"));
    expect(child.checked).toBe(true);
  });

  it("says when a level cannot be read, and tries again when reopened", async () => {
    let fail = true;
    await renderPanel({
      list_dir: (args) => {
        if (args.path === "/Famille/Vidéos" && fail)
          throw { code: "network", message: "Le coffre est injoignable." };
        return DRIVE[args.path as string] ?? [];
      },
    });
    const tree = screen.getByRole("group", { name: "Dossiers synchronisés" });
    await userEvent.click(within(tree).getByRole("button", { name: "Déplier Vidéos" }));
    expect(await within(tree).findByRole("alert")).toHaveTextContent("Le coffre est injoignable.");
    fail = false;
    await userEvent.click(within(tree).getByRole("button", { name: "Replier Vidéos" }));
    await userEvent.click(within(tree).getByRole("button", { name: "Déplier Vidéos" }));
    await waitFor(() => expect(within(tree).getByLabelText("Vacances")).toBeInTheDocument());
  });
});

it("“Retour” closes the panel", async () => {
  const { onClose } = await renderPanel();
  await userEvent.click(screen.getByRole("button", { name: "Retour" }));
  expect(onClose).toHaveBeenCalledTimes(1);
});
