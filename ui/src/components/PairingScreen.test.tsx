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
    list_held_deletions: () => null,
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

  it("hides the mark from assistive technology", async () => {
    installPairing(() => null);
    const { container } = render(<App />);
    await screen.findByText("Application de bureau");
    expect(container.querySelector(".card > .mark")).toHaveAttribute("aria-hidden", "true");
  });
});
