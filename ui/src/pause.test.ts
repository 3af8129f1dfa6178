import { describe, expect, it } from "vitest";
import {
  MAX_PAUSE_MINUTES,
  minutesUntilTomorrow,
  PAUSE_CHOICES,
  pauseOf,
  pauseText,
  untilText,
} from "./pause";
import type { Pause, SyncStatus } from "./types";

// Local times, so that the cases hold in any time zone the tests run in.
const at = (day: number, hour: number, minute = 0, second = 0) =>
  new Date(2026, 11, day, hour, minute, second);

describe("minutes until tomorrow morning", () => {
  it.each<{ name: string; now: Date; minutes: number }>([
    { name: "in the evening", now: at(16, 22, 30), minutes: 9 * 60 + 30 },
    { name: "just before midnight", now: at(16, 23, 59), minutes: 8 * 60 + 1 },
    {
      name: "just after midnight: the next day's morning",
      now: at(17, 0, 1),
      minutes: 32 * 60 - 1,
    },
    { name: "at 08:00 exactly", now: at(16, 8), minutes: 24 * 60 },
    { name: "a part minute counts whole", now: at(16, 7, 59, 30), minutes: 24 * 60 + 1 },
    { name: "across the end of a month", now: new Date(2026, 10, 30, 20), minutes: 12 * 60 },
    { name: "across the end of a year", now: new Date(2026, 11, 31, 20), minutes: 12 * 60 },
  ])("$name → $minutes", ({ now, minutes }) => {
    expect(minutesUntilTomorrow(now)).toBe(minutes);
    expect(minutes).toBeGreaterThanOrEqual(1);
    expect(minutes).toBeLessThanOrEqual(MAX_PAUSE_MINUTES);
  });

  it("ends at 08:00 of the next calendar day", () => {
    const now = at(16, 13, 17, 42);
    const end = new Date(now.getTime() + minutesUntilTomorrow(now) * 60_000);
    expect([end.getDate(), end.getHours(), end.getMinutes()]).toEqual([17, 8, 0]);
  });
});

describe("pause choices", () => {
  it.each<{ label: string; minutes: number | null }>([
    { label: "30 min", minutes: 30 },
    { label: "2 h", minutes: 120 },
    { label: "jusqu'à demain", minutes: 10 * 60 },
    { label: "jusqu'à reprise", minutes: null },
  ])("“$label” → $minutes", ({ label, minutes }) => {
    const choice = PAUSE_CHOICES.find((c) => c.label === label);
    expect(choice?.minutes(at(16, 22))).toBe(minutes);
  });

  it("offers exactly the four durations, in order", () => {
    expect(PAUSE_CHOICES.map((c) => c.label)).toEqual([
      "30 min",
      "2 h",
      "jusqu'à demain",
      "jusqu'à reprise",
    ]);
  });
});

describe("pause sentence", () => {
  const now = at(16, 14, 0);
  it.each<{ name: string; pause: Pause; text: string }>([
    {
      name: "until resumed",
      pause: { until: null, reason: "user" },
      text: "Synchronisation en pause jusqu'à ce que vous la repreniez",
    },
    {
      name: "later today",
      pause: { until: at(16, 14, 30).getTime(), reason: "user" },
      text: "Synchronisation en pause jusqu'à 14:30",
    },
    {
      name: "tomorrow morning",
      pause: { until: at(17, 8, 0).getTime(), reason: "user" },
      text: "Synchronisation en pause jusqu'à demain 08:00",
    },
    {
      name: "in several days",
      pause: { until: at(18, 9, 5).getTime(), reason: "user" },
      text: "Synchronisation en pause jusqu'au vendredi 18 décembre à 09:05",
    },
    {
      name: "a metered connection",
      pause: { until: null, reason: "metered" },
      text: "Synchronisation en pause : connexion limitée (réseau mesuré)",
    },
  ])("$name", ({ pause, text }) => {
    expect(pauseText(pause, now)).toBe(text);
  });

  it("says tomorrow as tomorrow even late at night", () => {
    expect(untilText(at(17, 8).getTime(), at(16, 23, 59))).toBe("jusqu'à demain 08:00");
    expect(untilText(at(17, 8).getTime(), at(17, 0, 1))).toBe("jusqu'à 08:00");
  });
});

describe("pause of a status", () => {
  it.each<{ name: string; status: SyncStatus | null; pause: Pause | null }>([
    { name: "no status", status: null, pause: null },
    { name: "no member", status: { phase: "idle" }, pause: null },
    { name: "null", status: { phase: "idle", paused: null }, pause: null },
    {
      name: "a pause",
      status: { phase: "idle", paused: { until: 5, reason: "user" } },
      pause: { until: 5, reason: "user" },
    },
  ])("$name", ({ status, pause }) => {
    expect(pauseOf(status)).toEqual(pause);
  });
});
