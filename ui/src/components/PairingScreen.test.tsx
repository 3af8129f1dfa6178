import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import { deferred, installShell } from "../test/fakeShell";
import type { Session } from "../types";

function installPairing(connect: () => unknown) {
  return installShell({
    get_session: () => ({ connected: false }),
    get_sync_status: () => ({ phase: "disabled" }),
    list_zones: () => new Promise(() => {}),
    list_held_deletions: () => [],
    connect_with_browser: connect,
  });
}

describe("pairing screen", () => {
  it("waits for the browser, then shows set-up", async () => {
    const user = userEvent.setup();
    const answer = deferred<Session>();
    const shell = installPairing(() => answer.promise);
    render(<App />);
    expect(await screen.findByText("Application de bureau")).toHaveClass("kicker");
    await user.click(screen.getByRole("button", { name: "Connecter cet ordinateur" }));
    expect(screen.getByRole("button", { name: "Autorisez dans le navigateur…" })).toBeDisabled();
    expect(shell.calls("connect_with_browser")).toEqual([{}]);
    await act(async () => answer.resolve({ connected: true, org: "Martin" }));
    expect(await screen.findByText("Mettons le coffre en place")).toBeInTheDocument();
    expect(screen.getByText("Foyer Martin")).toBeInTheDocument();
  });

  it("shows the failure under the button, which comes back", async () => {
    const user = userEvent.setup();
    installPairing(() => {
      throw { code: "auth", message: "L'autorisation a expiré." };
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Connecter cet ordinateur" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("L'autorisation a expiré.");
    expect(screen.getByRole("button", { name: "Connecter cet ordinateur" })).toBeEnabled();
  });

  it("“Annuler” gives the attempt up and frees the button at once", async () => {
    const user = userEvent.setup();
    const first = deferred<Session>();
    const second = deferred<Session>();
    const answers = [first, second];
    const shell = installShell({
      get_session: () => ({ connected: false }),
      get_sync_status: () => ({ phase: "disabled" }),
      list_zones: () => new Promise(() => {}),
      list_held_deletions: () => [],
      connect_with_browser: () => answers.shift()?.promise,
      cancel_pairing: () => null,
    });
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Connecter cet ordinateur" }));
    await user.click(screen.getByRole("button", { name: "Annuler" }));
    expect(shell.calls("cancel_pairing")).toEqual([{}]);
    expect(screen.getByRole("button", { name: "Connecter cet ordinateur" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Annuler" })).toBeNull();
    // The cancelled attempt's own answer is not an error to show.
    await act(async () =>
      first.reject({ code: "other", message: "appairage interrompu : annulé" }),
    );
    expect(screen.queryByRole("alert")).toBeNull();
    // A new attempt goes through as usual.
    await user.click(screen.getByRole("button", { name: "Connecter cet ordinateur" }));
    await act(async () => second.resolve({ connected: true, org: "Martin" }));
    expect(await screen.findByText("Mettons le coffre en place")).toBeInTheDocument();
  });

  it("a refusal in the browser ends the wait with its own message", async () => {
    const user = userEvent.setup();
    const answer = deferred<Session>();
    installPairing(() => answer.promise);
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Connecter cet ordinateur" }));
    await act(async () =>
      answer.reject({
        code: "other",
        message: "Connexion refusée dans le navigateur : cet ordinateur n'a pas été autorisé.",
      }),
    );
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Connexion refusée dans le navigateur : cet ordinateur n'a pas été autorisé.",
    );
    expect(screen.getByRole("button", { name: "Connecter cet ordinateur" })).toBeEnabled();
  });

  it("hides the mark from assistive technology", async () => {
    installPairing(() => null);
    const { container } = render(<App />);
    await screen.findByText("Application de bureau");
    expect(container.querySelector(".card > .mark")).toHaveAttribute("aria-hidden", "true");
  });
});
