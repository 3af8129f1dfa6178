import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { dashboardProps } from "../test/dashboardProps";
import { DASHBOARD_SESSION, deferred, installShell, type TestShell } from "../test/fakeShell";
import type { Session } from "../types";
import { DashboardScreen } from "./DashboardScreen";
import { UpdateBanner } from "./UpdateBanner";
import { UPDATE_CHECK_INTERVAL } from "./UpdateController";

const OFFER = { version: "0.3.0", currentVersion: "0.2.0", notes: "Corrections", pubDate: null };
const CHECK_FAILURE = { code: "network", message: "Le serveur ne répond pas." };
const DISABLED = {
  code: "updates_disabled",
  message: "Mises à jour automatiques désactivées dans cette version",
};
const PACKAGED = {
  code: "other",
  message:
    "Cette copie d'Ombrix a été installée par le gestionnaire de paquets : mettez-la à jour avec lui.",
};

type DownloadHandler = (event: unknown) => void;

/** Makes the next download hand its event callback to the test and wait for it to settle. */
function controlDownload(shell: TestShell) {
  const done = deferred<undefined>();
  let onEvent: DownloadHandler | undefined;
  shell.downloadAndInstall.mockImplementationOnce((handler: DownloadHandler) => {
    onEvent = handler;
    return done.promise;
  });
  return {
    ...done,
    started: () => onEvent !== undefined,
    send(event: string, data: object = {}) {
      act(() => onEvent?.({ event, data }));
    },
  };
}

const strip = () => document.querySelector(".update") as HTMLElement;
const stripText = () => strip().querySelector(".update-text") as HTMLElement;
const stripButton = () => strip().querySelector("button");
const barFill = () => strip().querySelector<HTMLElement>(".bar .fill");

async function showOffer(shell: TestShell) {
  shell.check.mockResolvedValueOnce(OFFER);
  render(<UpdateBanner />);
  return screen.findByRole("button", { name: "Mettre à jour et redémarrer" });
}

/** Shows the offer, clicks its button and waits until the download runs. */
async function startInstall(shell: TestShell) {
  const download = controlDownload(shell);
  const user = userEvent.setup();
  await user.click(await showOffer(shell));
  await waitFor(() => expect(download.started()).toBe(true));
  return download;
}

describe("update strip: states and texts", () => {
  interface StateCase {
    name: string;
    reach: (shell: TestShell) => Promise<void>;
    text: string;
    bold: string | null;
    button: string | null;
    enabled?: boolean;
    /** The foot style, when it is not the version line with its "Vérifier". */
    foot?: boolean;
    /** The progress bar's fill, when there is a bar. */
    bar?: string;
  }
  const cases: StateCase[] = [
    {
      name: "checking",
      reach: async () => {
        render(<UpdateBanner />);
        await screen.findByText(/0\.2\.0/);
      },
      text: "Ombrix 0.2.0 · recherche d'une mise à jour…",
      bold: null,
      button: "Vérifier",
      enabled: false,
    },
    {
      name: "current",
      reach: async (shell) => {
        shell.check.mockResolvedValueOnce(null);
        render(<UpdateBanner />);
        await screen.findByText(/à jour$/);
      },
      text: "Ombrix 0.2.0 · à jour",
      bold: null,
      button: "Vérifier",
      enabled: true,
    },
    {
      name: "error, the failure's message not shown",
      reach: async (shell) => {
        shell.check.mockRejectedValueOnce(CHECK_FAILURE);
        render(<UpdateBanner />);
        await screen.findByText(/injoignable$/);
      },
      text: "Ombrix 0.2.0 · mise à jour injoignable",
      bold: null,
      button: "Vérifier",
      enabled: true,
    },
    {
      name: "error from a failure that is plain text",
      reach: async (shell) => {
        shell.check.mockRejectedValueOnce("boom");
        render(<UpdateBanner />);
        await screen.findByText(/injoignable$/);
      },
      text: "Ombrix 0.2.0 · mise à jour injoignable",
      bold: null,
      button: "Vérifier",
      enabled: true,
    },
    {
      name: "a build without update address or key: said, and nothing to check",
      reach: async (shell) => {
        shell.check.mockRejectedValueOnce(DISABLED);
        render(<UpdateBanner />);
        await screen.findByText(/désactivées dans cette version$/);
      },
      text: "Ombrix 0.2.0 · Mises à jour automatiques désactivées dans cette version",
      bold: null,
      button: null,
      foot: true,
    },
    {
      name: "an install refused, with its reason",
      reach: async (shell) => {
        const download = await startInstall(shell);
        await act(async () => download.reject(PACKAGED));
        await screen.findByText(PACKAGED.message);
      },
      text: `Ombrix 0.2.0 · mise à jour non installée${PACKAGED.message}`,
      bold: null,
      button: "Vérifier",
      enabled: true,
    },
    {
      name: "current, without a version",
      reach: async (shell) => {
        shell.getVersion.mockRejectedValueOnce(new Error("no version"));
        shell.check.mockResolvedValueOnce(null);
        render(<UpdateBanner />);
        await screen.findByText(/à jour$/);
      },
      text: "Ombrix  · à jour",
      bold: null,
      button: "Vérifier",
      enabled: true,
    },
    {
      name: "available",
      reach: async (shell) => {
        await showOffer(shell);
        await screen.findByText(/vous avez la 0\.2\.0/);
      },
      text: "Ombrix 0.3.0 est disponible — vous avez la 0.2.0.",
      bold: "0.3.0",
      button: "Mettre à jour et redémarrer",
      enabled: true,
    },
    {
      name: "installing, no percentage yet",
      reach: async (shell) => {
        await startInstall(shell);
      },
      text: "Installation…",
      bold: null,
      button: null,
      bar: "0%",
    },
    {
      name: "installing at 40 %",
      reach: async (shell) => {
        const download = await startInstall(shell);
        download.send("Started", { contentLength: 500 });
        download.send("Progress", { chunkLength: 200 });
      },
      text: "Installation… 40 %",
      bold: "40 %",
      button: null,
      bar: "40%",
    },
    {
      name: "installed, waiting for the restart",
      reach: async (shell) => {
        const download = await startInstall(shell);
        download.send("Started", { contentLength: 500 });
        download.send("Progress", { chunkLength: 500 });
        download.send("Finished");
      },
      text: "Ombrix 0.2.0",
      bold: null,
      button: "Vérifier",
      enabled: true,
    },
  ];

  it.each(cases)("$name", async ({ reach, text, bold, button, enabled, foot, bar }) => {
    const shell = installShell({});
    await reach(shell);
    expect(stripText().textContent).toBe(text);
    expect(stripText()).toHaveAttribute("aria-live", "polite");
    if (bold === null) expect(stripText().querySelector("b")).toBeNull();
    else expect(stripText().querySelector("b")).toHaveTextContent(bold);
    if (button === null) {
      expect(stripButton()).toBeNull();
    } else {
      expect(stripButton()).toHaveTextContent(button);
      expect(stripButton()?.disabled).toBe(!enabled);
    }
    // The foot style for the version line; the offer and the install read as ordinary text.
    expect(stripText().classList.contains("foot")).toBe(foot ?? button === "Vérifier");
    if (bar === undefined) expect(barFill()).toBeNull();
    else expect(barFill()?.style.width).toBe(bar);
  });
});

describe("update strip: checking", () => {
  it("disables “Vérifier” only while a check runs", async () => {
    const shell = installShell({});
    const checks = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    for (const check of checks) shell.check.mockImplementationOnce(() => check.promise);
    const user = userEvent.setup();
    render(<UpdateBanner />);
    const button = screen.getByRole("button", { name: "Vérifier" });

    expect(button).toBeDisabled();
    await act(async () => checks[0]?.resolve(null));
    await waitFor(() => expect(button).toBeEnabled());

    await user.click(button);
    expect(button).toBeDisabled();
    await act(async () => checks[1]?.reject(CHECK_FAILURE));
    await waitFor(() => expect(button).toBeEnabled());
    expect(stripText()).toHaveTextContent("· mise à jour injoignable");

    await user.click(button);
    expect(button).toBeDisabled();
    expect(stripText()).toHaveTextContent("· recherche d'une mise à jour…");
    await act(async () => checks[2]?.resolve(null));
    await waitFor(() => expect(button).toBeEnabled());
    expect(shell.check).toHaveBeenCalledTimes(3);
  });

  it("asks for the version once and keeps it across checks", async () => {
    const shell = installShell({});
    shell.check.mockResolvedValue(null);
    const user = userEvent.setup();
    render(<UpdateBanner />);
    const button = await screen.findByRole("button", { name: "Vérifier" });
    await waitFor(() => expect(button).toBeEnabled());
    await user.click(button);
    await waitFor(() => expect(button).toBeEnabled());
    expect(stripText().textContent).toBe("Ombrix 0.2.0 · à jour");
    expect(shell.getVersion).toHaveBeenCalledTimes(1);
  });
});

describe("update strip: timer", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  /** Lets the timers run for `ms` and the promises they release settle. */
  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  it("checks again every interval while shown, and stops when the strip goes away", async () => {
    vi.useFakeTimers();
    const shell = installShell({});
    shell.check.mockResolvedValue(null);
    const view = render(<UpdateBanner />);
    await advance(0);
    expect(shell.check).toHaveBeenCalledTimes(1);
    await advance(UPDATE_CHECK_INTERVAL - 1);
    expect(shell.check).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(shell.check).toHaveBeenCalledTimes(2);
    await advance(UPDATE_CHECK_INTERVAL);
    expect(shell.check).toHaveBeenCalledTimes(3);
    view.unmount();
    await advance(3 * UPDATE_CHECK_INTERVAL);
    expect(shell.check).toHaveBeenCalledTimes(3);
  });

  it("a build without update address or key is not checked again", async () => {
    vi.useFakeTimers();
    const shell = installShell({});
    shell.check.mockRejectedValue(DISABLED);
    render(<UpdateBanner />);
    await advance(0);
    expect(shell.check).toHaveBeenCalledTimes(1);
    await advance(3 * UPDATE_CHECK_INTERVAL);
    expect(shell.check).toHaveBeenCalledTimes(1);
    expect(stripText().textContent).toBe(
      "Ombrix 0.2.0 · Mises à jour automatiques désactivées dans cette version",
    );
  });

  it.each([
    { state: "current", first: () => Promise.resolve(null) },
    { state: "error", first: () => Promise.reject(CHECK_FAILURE) },
    { state: "available", first: () => Promise.resolve(OFFER) },
  ])("the timer checks again from $state", async ({ first }) => {
    vi.useFakeTimers();
    const shell = installShell({});
    shell.check.mockImplementationOnce(first);
    render(<UpdateBanner />);
    await advance(0);
    expect(stripText()).not.toHaveTextContent("recherche");
    await advance(UPDATE_CHECK_INTERVAL);
    expect(shell.check).toHaveBeenCalledTimes(2);
    expect(stripText().textContent).toBe("Ombrix 0.2.0 · recherche d'une mise à jour…");
    expect(screen.getByRole("button", { name: "Vérifier" })).toBeDisabled();
  });

  it("keeps only the latest check's answer", async () => {
    vi.useFakeTimers();
    const shell = installShell({});
    const early = deferred<unknown>();
    shell.check.mockImplementationOnce(() => early.promise).mockResolvedValueOnce(null);
    render(<UpdateBanner />);
    await advance(UPDATE_CHECK_INTERVAL);
    expect(stripText().textContent).toBe("Ombrix 0.2.0 · à jour");
    await act(async () => early.resolve(OFFER));
    expect(stripText().textContent).toBe("Ombrix 0.2.0 · à jour");
    expect(screen.queryByRole("button", { name: "Mettre à jour et redémarrer" })).toBeNull();
  });

  it("does not interrupt an install under way", async () => {
    vi.useFakeTimers();
    const shell = installShell({});
    shell.check.mockResolvedValue(OFFER);
    const download = controlDownload(shell);
    render(<UpdateBanner />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Mettre à jour et redémarrer" }));
    await advance(0);
    download.send("Started", { contentLength: 100 });
    download.send("Progress", { chunkLength: 10 });
    await advance(UPDATE_CHECK_INTERVAL);
    expect(shell.check).toHaveBeenCalledTimes(1);
    expect(stripText().textContent).toBe("Installation… 10 %");
    download.send("Finished");
    await advance(UPDATE_CHECK_INTERVAL);
    expect(shell.check).toHaveBeenCalledTimes(1);
    expect(shell.downloadAndInstall).toHaveBeenCalledTimes(1);
  });
});

describe("update strip: installing", () => {
  it.each<{ name: string; events: [string, object][]; text: string; bar: string }>([
    {
      name: "a known size, one chunk",
      events: [
        ["Started", { contentLength: 1000 }],
        ["Progress", { chunkLength: 250 }],
      ],
      text: "Installation… 25 %",
      bar: "25%",
    },
    {
      name: "chunks add up, halves round up",
      events: [
        ["Started", { contentLength: 1000 }],
        ["Progress", { chunkLength: 250 }],
        ["Progress", { chunkLength: 255 }],
      ],
      text: "Installation… 51 %",
      bar: "51%",
    },
    {
      name: "rounds down below a half",
      events: [
        ["Started", { contentLength: 3 }],
        ["Progress", { chunkLength: 1 }],
      ],
      text: "Installation… 33 %",
      bar: "33%",
    },
    {
      name: "all received",
      events: [
        ["Started", { contentLength: 4096 }],
        ["Progress", { chunkLength: 4096 }],
      ],
      text: "Installation… 100 %",
      bar: "100%",
    },
    {
      name: "more received than announced stays at 100 %",
      events: [
        ["Started", { contentLength: 100 }],
        ["Progress", { chunkLength: 80 }],
        ["Progress", { chunkLength: 80 }],
      ],
      text: "Installation… 100 %",
      bar: "100%",
    },
    {
      name: "no size announced",
      events: [
        ["Started", {}],
        ["Progress", { chunkLength: 500 }],
        ["Progress", { chunkLength: 500 }],
      ],
      text: "Installation…",
      bar: "0%",
    },
    {
      name: "a size of zero",
      events: [
        ["Started", { contentLength: 0 }],
        ["Progress", { chunkLength: 500 }],
      ],
      text: "Installation…",
      bar: "0%",
    },
    {
      name: "started, nothing received yet",
      events: [["Started", { contentLength: 10 }]],
      text: "Installation…",
      bar: "0%",
    },
  ])("$name → “$text”", async ({ events, text, bar }) => {
    const shell = installShell({});
    const download = await startInstall(shell);
    for (const [event, data] of events) download.send(event, data);
    expect(stripText().textContent).toBe(text);
    expect(barFill()?.style.width).toBe(bar);
    const progressbar = screen.getByRole("progressbar", { name: "Installation de la mise à jour" });
    if (text === "Installation…") expect(progressbar).not.toHaveAttribute("aria-valuenow");
    else expect(progressbar).toHaveAttribute("aria-valuenow", bar.replace("%", ""));
  });

  it("restarts once the install has resolved, not before", async () => {
    const shell = installShell({});
    const download = await startInstall(shell);
    download.send("Started", { contentLength: 10 });
    download.send("Progress", { chunkLength: 10 });
    download.send("Finished");
    expect(stripText().textContent).toBe("Ombrix 0.2.0");
    await act(async () => {});
    expect(shell.restart).not.toHaveBeenCalled();
    await act(async () => download.resolve(undefined));
    await waitFor(() => expect(shell.restart).toHaveBeenCalledTimes(1));
    expect(shell.restart).toHaveBeenCalledWith();
  });

  it("installs a download of unknown size without a percentage, then restarts", async () => {
    const shell = installShell({});
    const download = await startInstall(shell);
    download.send("Started");
    download.send("Progress", { chunkLength: 700 });
    expect(stripText().textContent).toBe("Installation…");
    expect(barFill()?.style.width).toBe("0%");
    download.send("Finished");
    await act(async () => download.resolve(undefined));
    await waitFor(() => expect(shell.restart).toHaveBeenCalledTimes(1));
  });

  it.each<{ name: string; events: [string, object][] }>([
    { name: "refused before any byte (a signature from another key)", events: [] },
    {
      name: "failing half-way",
      events: [
        ["Started", { contentLength: 100 }],
        ["Progress", { chunkLength: 50 }],
      ],
    },
    {
      name: "failing after the download finished",
      events: [
        ["Started", { contentLength: 100 }],
        ["Progress", { chunkLength: 100 }],
        ["Finished", {}],
      ],
    },
  ])("an install $name ends in the error display and nothing restarts", async ({ events }) => {
    const shell = installShell({});
    const download = await startInstall(shell);
    for (const [event, data] of events) download.send(event, data);
    await act(async () =>
      download.reject({ code: "update", message: "La signature ne correspond pas." }),
    );
    const button = await screen.findByRole("button", { name: "Vérifier" });
    expect(button).toBeEnabled();
    // The reason, not an unreachable server.
    expect(stripText().textContent).toBe(
      "Ombrix 0.2.0 · mise à jour non installéeLa signature ne correspond pas.",
    );
    expect(screen.getByText("La signature ne correspond pas.")).toHaveClass("update-reason");
    expect(barFill()).toBeNull();
    expect(shell.restart).not.toHaveBeenCalled();
  });

  it("a restart that fails ends in the error display", async () => {
    const shell = installShell({});
    shell.restart.mockRejectedValueOnce({ code: "other", message: "redémarrage impossible" });
    const download = await startInstall(shell);
    download.send("Finished");
    await act(async () => download.resolve(undefined));
    await screen.findByText("redémarrage impossible");
    expect(stripText().textContent).toBe(
      "Ombrix 0.2.0 · mise à jour non installéeredémarrage impossible",
    );
    expect(shell.restart).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Vérifier" })).toBeEnabled();
  });
});

describe("update strip on the dashboard", () => {
  function dashboardCommands(session: () => Session | Promise<never>) {
    return {
      get_session: session,
      get_sync_status: () => ({ phase: "idle", message: null, lastSync: null }),
      list_zones: () => new Promise(() => {}),
      list_held_deletions: () => [],
    };
  }

  it.each<{ name: string; session: () => Session | Promise<never>; shown: () => Promise<unknown> }>(
    [
      {
        name: "loading",
        session: () => new Promise<never>(() => {}),
        shown: () => screen.findByText("Chargement…"),
      },
      {
        name: "pairing",
        session: () => ({ connected: false }),
        shown: () => screen.findByRole("button", { name: "Connecter cet ordinateur" }),
      },
      {
        name: "set-up",
        session: () => ({ connected: true, syncZone: null, syncRoot: null }),
        shown: () => screen.findByText("Mettons le coffre en place"),
      },
    ],
  )("no check while the page shows $name", async ({ session, shown }) => {
    const shell = installShell(dashboardCommands(session));
    render(<App />);
    await shown();
    await waitFor(() => expect(shell.live()).toHaveLength(4));
    expect(shell.check).not.toHaveBeenCalled();
    expect(document.querySelector(".update")).toBeNull();
  });

  it("checks when the dashboard is shown, and again each time it is shown again", async () => {
    const user = userEvent.setup();
    const pairing = deferred<Session>();
    const shell = installShell({
      ...dashboardCommands(() => DASHBOARD_SESSION),
      disconnect: () => ({ connected: false }),
      connect_with_browser: () => pairing.promise,
    });
    shell.check.mockResolvedValue(null);
    render(<App />);
    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.check).toHaveBeenCalledTimes(1));
    await screen.findByText("Ombrix 0.2.0 · à jour");

    await user.click(screen.getByRole("button", { name: "Déconnecter" }));
    await user.click(await screen.findByRole("button", { name: "Connecter cet ordinateur" }));
    expect(document.querySelector(".update")).toBeNull();
    expect(shell.check).toHaveBeenCalledTimes(1);
    await act(async () => pairing.resolve(DASHBOARD_SESSION));

    await screen.findByText("Coffre synchronisé");
    await waitFor(() => expect(shell.check).toHaveBeenCalledTimes(2));
    await screen.findByText("Ombrix 0.2.0 · à jour");
    expect(shell.getVersion).toHaveBeenCalledTimes(2);
  });
});

describe("update strip: keyboard and assistive technology", () => {
  function renderDashboard() {
    return render(<DashboardScreen {...dashboardProps({ status: { phase: "idle" } })} />);
  }

  it("is reached with Tab after the dashboard's actions", async () => {
    const shell = installShell({});
    shell.check.mockResolvedValueOnce(null);
    const user = userEvent.setup();
    renderDashboard();
    await waitFor(() => expect(screen.getByRole("button", { name: "Vérifier" })).toBeEnabled());
    for (const name of [
      "Suspendre",
      "Synchroniser maintenant",
      "Ouvrir le dossier",
      "Changer de dossier…",
      "Déconnecter",
      "Vérifier",
    ]) {
      await user.tab();
      expect(document.activeElement).toBe(screen.getByRole("button", { name }));
    }
    expect(screen.getByRole("button", { name: "Vérifier" }).closest("footer")).toHaveClass("strip");
  });

  it("offers its install button to Tab and Enter", async () => {
    const shell = installShell({});
    const download = controlDownload(shell);
    const user = userEvent.setup();
    await showOffer(shell);
    await user.tab();
    expect(document.activeElement).toHaveTextContent("Mettre à jour et redémarrer");
    await user.keyboard("{Enter}");
    await waitFor(() => expect(download.started()).toBe(true));
    expect(stripText().textContent).toBe("Installation…");
  });

  it("keeps one polite live region across every state, so each change is announced", async () => {
    const shell = installShell({});
    const check = deferred<unknown>();
    shell.check.mockImplementationOnce(() => check.promise);
    const download = controlDownload(shell);
    const user = userEvent.setup();
    render(<UpdateBanner />);
    const region = stripText();
    expect(region).toHaveAttribute("aria-live", "polite");
    expect(region).toHaveAttribute("aria-atomic", "true");
    await act(async () => check.resolve(OFFER));
    await user.click(await screen.findByRole("button", { name: "Mettre à jour et redémarrer" }));
    expect(stripText()).toBe(region);
    download.send("Started", { contentLength: 4 });
    download.send("Progress", { chunkLength: 1 });
    expect(stripText()).toBe(region);
    expect(region).toHaveTextContent("Installation… 25 %");
    await act(async () => download.reject({ code: "update", message: "non" }));
    await screen.findByRole("button", { name: "Vérifier" });
    expect(stripText()).toBe(region);
    expect(region).toHaveTextContent("mise à jour non installée");
    expect(region).toHaveTextContent("non");
  });
});
