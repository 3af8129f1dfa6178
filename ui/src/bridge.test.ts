import { describe, expect, it } from "vitest";
import { chooseFolder, getSession, onSyncStatus } from "./bridge";
import { errorText } from "./errors";
import { deferred, installShell } from "./test/fakeShell";

describe("errorText", () => {
  it.each([
    {
      name: "a command error",
      error: { code: "auth", message: "Jeton refusé." },
      text: "Jeton refusé.",
    },
    { name: "an Error", error: new Error("boom"), text: "boom" },
    { name: "no message field", error: { code: "other" }, text: "repli" },
    { name: "a plain text", error: "dialog failed", text: "repli" },
    { name: "a message that is not text", error: { message: 42 }, text: "repli" },
    { name: "an empty message", error: { code: "other", message: "" }, text: "repli" },
    { name: "null", error: null, text: "repli" },
    { name: "undefined", error: undefined, text: "repli" },
  ])("$name → “$text”", ({ error, text }) => {
    expect(errorText(error, "repli")).toBe(text);
  });
});

describe("bridge", () => {
  it("rejects without a message when no shell is there", async () => {
    const failure = await getSession().catch((e: unknown) => e);
    expect(errorText(failure, "repli")).toBe("repli");
  });

  it("unlistens a subscription dropped before the shell gave its id", async () => {
    const shell = installShell({});
    const id = deferred<number>();
    shell.shell.listen = () => id.promise;
    const drop = onSyncStatus(() => {});
    drop();
    expect(shell.unlisten).not.toHaveBeenCalled();
    id.resolve(7);
    await id.promise;
    await Promise.resolve();
    expect(shell.unlisten).toHaveBeenCalledWith(7);
  });

  it.each([
    { answer: "/home/a/Coffre", path: "/home/a/Coffre" },
    { answer: null, path: null },
  ])("the folder dialog answering $answer gives $path", async ({ answer, path }) => {
    const shell = installShell({});
    shell.openFolder.mockResolvedValueOnce(answer);
    expect(await chooseFolder("Titre", "/home/a")).toBe(path);
    expect(shell.openFolder).toHaveBeenCalledWith({ title: "Titre", defaultPath: "/home/a" });
  });
});
