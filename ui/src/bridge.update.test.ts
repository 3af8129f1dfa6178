import { describe, expect, it } from "vitest";
import {
  checkForUpdate,
  downloadAndInstallUpdate,
  downloadEventOf,
  offerOf,
  restartApp,
} from "./bridge";
import { installShell } from "./test/fakeShell";
import type { DownloadEvent } from "./types";

describe("updater answers", () => {
  it.each([
    { name: "null", answer: null, offer: null },
    { name: "nothing", answer: undefined, offer: null },
    { name: "a text", answer: "0.3.0", offer: null },
    { name: "no version", answer: { notes: "x" }, offer: null },
    { name: "an empty version", answer: { version: "" }, offer: null },
    {
      name: "a full offer",
      answer: {
        version: "0.3.0",
        currentVersion: "0.2.0",
        notes: "Corrections",
        pubDate: "2026-12-01T09:00:00Z",
      },
      offer: {
        version: "0.3.0",
        currentVersion: "0.2.0",
        notes: "Corrections",
        pubDate: "2026-12-01T09:00:00Z",
      },
    },
    {
      name: "an offer with only its version",
      answer: { version: "1.0.0-rc.1", notes: 5 },
      offer: { version: "1.0.0-rc.1", currentVersion: null, notes: null, pubDate: null },
    },
  ])("check answering $name", ({ answer, offer }) => {
    expect(offerOf(answer)).toEqual(offer);
  });

  it.each<{ message: unknown; event: DownloadEvent | null }>([
    {
      message: { event: "Started", data: { contentLength: 1200 } },
      event: { kind: "started", contentLength: 1200 },
    },
    { message: { event: "Started", data: {} }, event: { kind: "started", contentLength: null } },
    {
      message: { event: "Started", data: { contentLength: null } },
      event: { kind: "started", contentLength: null },
    },
    { message: { event: "Started" }, event: { kind: "started", contentLength: null } },
    {
      message: { event: "Progress", data: { chunkLength: 64 } },
      event: { kind: "progress", chunkLength: 64 },
    },
    {
      message: { event: "Progress", data: { chunkLength: -3 } },
      event: { kind: "progress", chunkLength: 0 },
    },
    { message: { event: "Finished", data: {} }, event: { kind: "finished" } },
    { message: { event: "Paused", data: {} }, event: null },
    { message: "Finished", event: null },
    { message: null, event: null },
  ])("download event $message", ({ message, event }) => {
    expect(downloadEventOf(message)).toEqual(event);
  });
});

describe("updater and process services", () => {
  it("gives the check's offer, or null", async () => {
    const shell = installShell({});
    shell.check.mockResolvedValueOnce({ version: "0.3.0" }).mockResolvedValueOnce(null);
    expect(await checkForUpdate()).toMatchObject({ version: "0.3.0" });
    expect(await checkForUpdate()).toBeNull();
  });

  it("passes a refused check on as it came", async () => {
    const shell = installShell({});
    const refusal = { code: "network", message: "injoignable" };
    shell.check.mockRejectedValueOnce(refusal);
    await expect(checkForUpdate()).rejects.toBe(refusal);
  });

  it("hands the download's known events on, in order, and resolves when installed", async () => {
    const shell = installShell({});
    shell.downloadAndInstall.mockImplementationOnce(async (onEvent: (e: unknown) => void) => {
      onEvent({ event: "Started", data: { contentLength: 10 } });
      onEvent({ event: "Progress", data: { chunkLength: 4 } });
      onEvent({ event: "Something", data: {} });
      onEvent({ event: "Finished", data: {} });
    });
    const seen: DownloadEvent[] = [];
    await downloadAndInstallUpdate((event) => seen.push(event));
    expect(seen).toEqual([
      { kind: "started", contentLength: 10 },
      { kind: "progress", chunkLength: 4 },
      { kind: "finished" },
    ]);
  });

  it("restarts through the process service", async () => {
    const shell = installShell({});
    await restartApp();
    expect(shell.restart).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: "check", call: () => checkForUpdate() },
    { name: "download and install", call: () => downloadAndInstallUpdate(() => {}) },
    { name: "restart", call: () => restartApp() },
  ])("$name rejects without a shell", async ({ call }) => {
    await expect(call()).rejects.toEqual({ code: "no_shell" });
  });
});
