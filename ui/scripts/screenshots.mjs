// Takes a screenshot of each screen of the page in the development server, with the simulated
// shell, through headless Chromium. Usage: npm run screenshots [-- OUTPUT_DIR]
// (default /tmp/ombrix-screens). Needs Debian's chromium (scripts/setup installs it).
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { createServer, preview } from "vite";

const out = process.argv[2] ?? "/tmp/ombrix-screens";
mkdirSync(out, { recursive: true });

const server = await createServer({ server: { port: 1420, strictPort: true, host: "127.0.0.1" } });
await server.listen();
const profile = mkdtempSync(join(tmpdir(), "ombrix-chromium-"));
const browser = await chromium.launchPersistentContext(profile, {
  viewport: { width: 1180, height: 760 },
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});

const shots = [
  { name: "loading", start: "loading", ready: (p) => p.getByText("Chargement…").waitFor() },
  {
    name: "pairing",
    start: "pairing",
    ready: (p) => p.getByRole("button", { name: "Connecter cet ordinateur" }).waitFor(),
  },
  {
    name: "pairing-waiting",
    start: "pairing",
    ready: async (p) => {
      await p.getByRole("button", { name: "Connecter cet ordinateur" }).click();
      await p.getByText("Autorisez dans le navigateur…").waitFor();
    },
  },
  {
    name: "setup-folder",
    start: "setup",
    ready: (p) => p.locator("button.cta:not([disabled])").waitFor(),
  },
  {
    name: "setup-zones",
    start: "zones",
    ready: (p) => p.getByRole("button", { name: "Travail" }).waitFor(),
  },
  {
    name: "setup-adopt",
    start: "adopt",
    ready: async (p) => {
      await p.locator("button.cta:not([disabled])").click();
      await p.getByText("Utiliser ce dossier quand même").waitFor();
    },
  },
  {
    name: "dashboard-syncing",
    start: "dashboard",
    ready: (p) => p.locator(".progress-line b").waitFor(),
  },
  {
    name: "dashboard-idle",
    start: "dashboard",
    ready: async (p) => {
      await p.locator(".progress-line").waitFor();
      await p.locator(".badge.ok").waitFor({ timeout: 20_000 });
    },
  },
  {
    name: "dashboard-held",
    start: "held",
    ready: (p) => p.getByText("Suppression en attente").waitFor(),
  },
  {
    name: "dashboard-update-offer",
    query: "start=dashboard&update=offer",
    ready: (p) => p.getByRole("button", { name: "Mettre à jour et redémarrer" }).waitFor(),
  },
  {
    name: "dashboard-update-installing",
    query: "start=dashboard&update=offer",
    ready: async (p) => {
      await p.getByRole("button", { name: "Mettre à jour et redémarrer" }).click();
      await p.locator(".update b").waitFor();
    },
  },
  {
    name: "dashboard-update-failed",
    query: "start=dashboard&update=bad-signature",
    ready: async (p) => {
      await p.getByRole("button", { name: "Mettre à jour et redémarrer" }).click();
      await p.getByText("mise à jour injoignable", { exact: false }).waitFor();
    },
  },
  {
    name: "dashboard-focus",
    start: "dashboard",
    ready: async (p) => {
      await p.locator(".badge").waitFor();
      await p.keyboard.press("Tab");
      await p.keyboard.press("Tab");
    },
  },
];

// The production build, served with the window's content security policy, against a minimal
// shell object defined before the page's script runs (as the desktop shell does).
const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self'";
const PRODUCTION_SHELL = () => {
  const listeners = [];
  window.__OMBRIX__ = {
    invoke: async (cmd) => {
      if (cmd === "get_session")
        return { connected: true, org: "Martin", syncZone: "/Famille", syncRoot: "/home/c/Ombrix" };
      if (cmd === "get_sync_status") return { phase: "syncing", message: null, lastSync: null };
      if (cmd === "list_held_deletions") return null;
      throw { code: "unknown", message: cmd };
    },
    listen: async (event, handler) => listeners.push({ event, handler }),
    unlisten: () => {},
    services: {
      app: { getVersion: async () => "0.2.0" },
      updater: { check: async () => null },
    },
  };
  window.__emit = (event, payload) =>
    listeners.filter((l) => l.event === event).forEach((l) => l.handler({ event, payload }));
};

let failed = false;
try {
  const built = await preview({
    preview: { port: 1421, strictPort: true, headers: { "Content-Security-Policy": CSP } },
  });
  const page = await browser.newPage();
  const violations = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource"))
      violations.push(m.text());
  });
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico"))
      violations.push(`${r.status()} ${r.url()}`);
  });
  page.on("pageerror", (e) => violations.push(e.message));
  try {
    await page.addInitScript(PRODUCTION_SHELL);
    await page.goto("http://127.0.0.1:1421/");
    await page.getByText("Coffre synchronisé").waitFor();
    await page.evaluate(() =>
      window.__emit("sync:progress", { name: "a.pdf", direction: "up", done: 1, total: 4 }),
    );
    await page.getByText("25 %").waitFor();
    await page.getByText("Ombrix 0.2.0 · à jour").waitFor();
    await page.screenshot({ path: join(out, "production.png") });
    if (violations.length > 0) throw new Error(violations.join("; "));
    console.log("production.png");
  } catch (error) {
    failed = true;
    console.error(`production: ${error.message}`);
  } finally {
    await page.close();
    await built.close();
  }

  for (const shot of shots) {
    const page = await browser.newPage();
    try {
      await page.goto(`http://127.0.0.1:1420/?${shot.query ?? `start=${shot.start}`}`);
      await shot.ready(page);
      await page.screenshot({ path: join(out, `${shot.name}.png`) });
      console.log(`${shot.name}.png`);
    } catch (error) {
      failed = true;
      console.error(`${shot.name}: ${error.message}`);
    } finally {
      await page.close();
    }
  }
} finally {
  await browser.close();
  await server.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
