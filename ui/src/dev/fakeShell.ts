/*
 * A simulated desktop shell for the development server only (see bridge.ts for the contract).
 * It pairs after a short wait, offers zones, accepts a folder and then runs pretend sync passes
 * that send status, progress and activity events. The query string picks a starting point:
 *   ?start=pairing (default) | loading | setup | dashboard | held | adopt | zones | conflicts
 * `loading` never answers get_session; `zones` offers two writable zones; `adopt` refuses the first folder as another account's;
 * `held` starts with a held mass deletion; `conflicts` with two conflict copies and a folder left
 * out. "Suspendre" pauses the pretend passes until "Reprendre" or the end of the duration.
 * The update strip is driven by ?update=offer (default: 0.3.0 is offered and installs with
 * progress, then the page reloads as the new version) | none (no newer version) | unreachable
 * (the check fails) | bad-signature (the install fails half-way) | no-length (the download
 * reports no size).
 */
import type { OmbrixShell } from "../bridge";
import type { ConflictCopy, Events, HeldDeletionSet } from "../contract";
import type { Activity, Session, SyncStatus, Zone } from "../types";

const HOME = "/home/camille";
const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const now = () => Math.floor(Date.now() / 1000);

export function createFakeShell(query: URLSearchParams): OmbrixShell {
  const start = query.get("start") ?? "pairing";
  const handlers = new Map<number, { event: string; handler: (message: unknown) => void }>();
  let nextId = 1;

  const session: Session = { connected: false, org: "Martin", syncZone: null, syncRoot: null };
  let status: SyncStatus = { phase: "disabled", message: null, lastSync: null };
  let held: HeldDeletionSet | null = null;
  let refuseNextFolder = start === "adopt";
  let passRunning = false;

  const zones: Zone[] = [
    { path: "/Famille", name: "Famille", writable: true },
    { path: "/Archives", name: "Archives", writable: false },
  ];
  if (start === "zones") zones.push({ path: "/Travail", name: "Travail", writable: true });

  if (start !== "pairing" && start !== "loading") session.connected = true;
  if (start === "dashboard" || start === "held" || start === "conflicts") {
    session.syncZone = "/Famille";
    session.syncRoot = `${HOME}/Ombrix`;
    status = { phase: "idle", message: "À jour", lastSync: now() - 300 };
  }
  if (start === "held") {
    held = {
      side: "remote",
      count: 24,
      paths: Array.from({ length: 24 }, (_, i) => `/Famille/Photos/IMG_${1000 + i}.jpg`),
      approved: false,
    };
    status = {
      phase: "error",
      message: "24 suppressions retenues : confirmez-les ou restaurez les fichiers.",
      lastSync: now() - 300,
    };
  }

  let conflicts: ConflictCopy[] = [];
  if (start === "conflicts") {
    status = { ...status, excludedFolders: ["/Famille/Vidéos"] };
    conflicts = [
      {
        path: "/Famille/Notes/liste (conflit Portable 2026-12-14 18h42).txt",
        originalPath: "/Famille/Notes/liste.txt",
        device: "Portable",
        time: now() - 86_400,
        size: 1_240,
      },
      {
        path: "/Famille/Impôts/avis-2026 (conflit Bureau 2026-12-15 09h05).pdf",
        originalPath: "/Famille/Impôts/avis-2026.pdf",
        device: "Bureau",
        time: now() - 3_600,
        size: 2_400_000,
      },
    ];
  }
  let pauseTimer: ReturnType<typeof setTimeout> | undefined;

  const emit = (event: string, payload: unknown) => {
    for (const { event: name, handler } of handlers.values()) {
      if (name === event) handler({ event, payload });
    }
  };
  const setStatus = (next: SyncStatus) => {
    status = next;
    emit("sync:status", next);
  };
  const activity = (kind: string, path: string) => {
    const record: Activity = { kind, path, name: path.slice(path.lastIndexOf("/") + 1), at: now() };
    emit("sync:activity", record);
  };

  const files = [
    {
      path: "/Famille/Impôts/avis-2026.pdf",
      size: 2_400_000,
      direction: "down",
      kind: "downloaded",
    },
    {
      path: "/Famille/Photos/vacances-ete.jpg",
      size: 5_800_000,
      direction: "up",
      kind: "uploaded",
    },
    {
      path: "/Famille/Assurance/contrat-habitation.pdf",
      size: 900_000,
      direction: "down",
      kind: "downloaded",
    },
    { path: "/Famille/Notes/liste.txt", size: 0, direction: "up", kind: "conflict" },
  ];

  const runPass = async () => {
    if (
      passRunning ||
      status.paused ||
      !session.connected ||
      !session.syncRoot ||
      !session.syncZone
    )
      return;
    passRunning = true;
    setStatus({ phase: "syncing", message: null, lastSync: status.lastSync ?? null });
    activity("folder", "/Famille/Photos");
    for (const file of files) {
      const total = file.size === 0 ? null : file.size;
      for (let done = 0; done <= file.size; done += Math.max(1, Math.floor(file.size / 8))) {
        emit("sync:progress", {
          name: file.path.split("/").pop(),
          direction: file.direction,
          done,
          total,
        });
        await wait(180);
        if (file.size === 0) break;
      }
      activity(file.kind, file.path);
    }
    await wait(400);
    passRunning = false;
    setStatus({
      phase: held ? "error" : "idle",
      message: held
        ? `${held.count} suppressions retenues : confirmez-les ou restaurez les fichiers.`
        : "2 fichiers reçus · 1 fichier envoyé · 1 conflit",
      lastSync: now(),
    });
  };

  const fail = (code: string, message: string): Promise<never> => Promise.reject({ code, message });

  // The settings panel's state, and the zone's folders it shows.
  let options = {
    pauseOnMetered: true,
    maxDownloadKiBps: null as number | null,
    maxUploadKiBps: 512 as number | null,
    deletionGuardPercent: 50,
    transferConcurrency: 4,
  };
  let excluded: string[] = [];
  let autostart = true;
  const folders: Record<string, string[]> = {
    "/Famille": ["Administratif", "Photos", "Vidéos"],
    "/Famille/Photos": ["2024", "2025"],
    "/Famille/Vidéos": ["Vacances"],
  };

  const commands: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {
    get_session: () =>
      start === "loading" ? new Promise<never>(() => {}) : Promise.resolve({ ...session }),
    get_sync_status: async () => ({ ...status }),
    connect_with_browser: async () => {
      await wait(1500);
      session.connected = true;
      return { ...session };
    },
    list_zones: async () => {
      await wait(400);
      return zones;
    },
    set_sync_zone: async ({ path }) => {
      await wait(300);
      session.syncZone = String(path);
      return { ...session };
    },
    set_sync_root: async ({ path, adopt }) => {
      await wait(400);
      if (refuseNextFolder && !adopt) {
        return fail("wrong_owner", "Ce dossier contient déjà le miroir d'un autre compte Ombrix.");
      }
      refuseNextFolder = false;
      session.syncRoot = String(path);
      void runPass();
      return { ...session };
    },
    sync_now: async () => {
      await runPass();
      return null;
    },
    reveal_sync_root: async () => null,
    disconnect: async () => {
      await wait(300);
      session.connected = false;
      session.syncRoot = null;
      session.syncZone = null;
      setStatus({ phase: "disabled", message: null, lastSync: null });
      return { ...session };
    },
    set_notifications: async ({ enabled }) => ({ ...session, notifications: Boolean(enabled) }),
    get_sync_options: async () => ({ ...options }),
    set_sync_options: async (args) => {
      await wait(300);
      options = { ...options, ...(args as Partial<typeof options>) };
      return { ...options };
    },
    get_autostart: async () => ({ enabled: autostart }),
    set_autostart: async ({ enabled }) => {
      autostart = Boolean(enabled);
      return { enabled: autostart };
    },
    list_dir: async ({ path }) => {
      await wait(250);
      return (folders[String(path)] ?? []).map((name) => ({
        path: `${String(path)}/${name}`,
        name,
        isDir: true,
        size: null,
        lastModified: null,
      }));
    },
    list_excluded_folders: async () => [...excluded],
    set_excluded_folders: async ({ paths }) => {
      await wait(300);
      excluded = [...(paths as string[])];
      return [...excluded];
    },
    list_held_deletions: async () => (held ? [held] : []),
    apply_held_deletions: async () => {
      held = null;
      void runPass();
      return [];
    },
    restore_held_deletions: async () => {
      held = null;
      void runPass();
      return [];
    },
    pause_sync: async ({ minutes }) => {
      clearTimeout(pauseTimer);
      const until = typeof minutes === "number" ? Date.now() + minutes * 60_000 : null;
      setStatus({ ...status, phase: "idle", paused: { until, reason: "user" } });
      if (until !== null) {
        pauseTimer = setTimeout(() => void commands.resume_sync?.({}), until - Date.now());
      }
      return { ...status };
    },
    resume_sync: async () => {
      clearTimeout(pauseTimer);
      setStatus({ ...status, paused: null });
      void runPass();
      return { ...status };
    },
    list_conflicts: async () => conflicts,
    resolve_conflict: async ({ path, keep, name }) => {
      await wait(300);
      const copy = conflicts.find((c) => c.path === path);
      if (!copy) return fail("other", "Cette copie de conflit n'existe plus.");
      conflicts = conflicts.filter((c) => c !== copy);
      if (keep === "both") {
        return { path: `${copy.path.slice(0, copy.path.lastIndexOf("/"))}/${String(name)}` };
      }
      return { path: copy.originalPath };
    },
  };

  const update = query.get("update") ?? "offer";
  const OFFERED = "0.3.0";
  const INSTALLED_KEY = "ombrix-dev-installed-version";
  const running = () => sessionStorage.getItem(INSTALLED_KEY) ?? "0.2.0";
  const updater = {
    async check() {
      await wait(800);
      if (update === "unreachable") {
        return fail("network", "Le serveur des mises à jour ne répond pas.");
      }
      if (update === "none" || running() === OFFERED) return null;
      return {
        version: OFFERED,
        currentVersion: running(),
        notes: "Corrections et améliorations.",
        pubDate: "2026-12-01T09:00:00Z",
      };
    },
    async downloadAndInstall(onEvent: (event: Events["updater:progress:*"]) => void) {
      const size = 4_200_000;
      const chunk = 350_000;
      onEvent({ event: "Started", data: update === "no-length" ? {} : { contentLength: size } });
      for (let received = 0; received < size; received += chunk) {
        await wait(150);
        if (update === "bad-signature" && received >= size / 2) {
          return fail("update", "La signature de la mise à jour ne correspond pas à la clé.");
        }
        onEvent({ event: "Progress", data: { chunkLength: Math.min(chunk, size - received) } });
      }
      onEvent({ event: "Finished", data: {} });
      await wait(300);
      sessionStorage.setItem(INSTALLED_KEY, OFFERED);
      return null;
    },
  };

  setInterval(() => void runPass(), 60_000);
  if (start === "dashboard") setTimeout(() => void runPass(), 1200);

  return {
    invoke(cmd, args) {
      const command = commands[cmd];
      if (!command) return fail("unknown_command", `commande inconnue : ${cmd}`);
      return command(args as Record<string, unknown>);
    },
    async listen(event, handler) {
      const id = nextId++;
      handlers.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      handlers.delete(id);
    },
    services: {
      dialog: {
        async openFolder() {
          await wait(300);
          return `${HOME}/Ombrix`;
        },
      },
      path: { homeDir: async () => HOME },
      opener: {
        async open(url) {
          window.open(url, "_blank");
          return null;
        },
      },
      app: { getVersion: async () => running() },
      updater,
      process: {
        async restart() {
          window.location.reload();
          return null;
        },
      },
    },
  };
}
