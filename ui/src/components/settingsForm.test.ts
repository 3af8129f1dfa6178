import { describe, expect, it } from "vitest";
import {
  checkForm,
  FIELD_MESSAGES,
  type FieldName,
  optionFields,
  sameFolders,
  type SettingsForm,
  toggleExcluded,
} from "./settingsForm";

const FORM: SettingsForm = {
  notifications: true,
  autostart: false,
  pauseOnMetered: true,
  maxDownloadKiBps: "",
  maxUploadKiBps: "",
  deletionGuardPercent: "50",
  transferConcurrency: "4",
  excluded: [],
};

describe("checkForm", () => {
  it.each<{ name: string; fields: Partial<SettingsForm>; sent: Record<string, unknown> }>([
    {
      name: "empty limits are no limit",
      fields: {},
      sent: { maxDownloadKiBps: null, maxUploadKiBps: null },
    },
    {
      name: "limits, spaces around allowed",
      fields: { maxDownloadKiBps: " 1024 ", maxUploadKiBps: "1" },
      sent: { maxDownloadKiBps: 1024, maxUploadKiBps: 1 },
    },
    {
      name: "the largest limit",
      fields: { maxUploadKiBps: "10000000" },
      sent: { maxUploadKiBps: 10_000_000 },
    },
    {
      name: "the bounds of the guard and the transfers",
      fields: { deletionGuardPercent: "0", transferConcurrency: "16" },
      sent: { deletionGuardPercent: 0, transferConcurrency: 16 },
    },
    {
      name: "guard 100, one transfer",
      fields: { deletionGuardPercent: "100", transferConcurrency: "1", pauseOnMetered: false },
      sent: { deletionGuardPercent: 100, transferConcurrency: 1, pauseOnMetered: false },
    },
  ])("accepts $name", ({ fields, sent }) => {
    const checked = checkForm({ ...FORM, ...fields });
    expect(checked.ok).toBe(true);
    if (!checked.ok) return;
    expect(checked.options).toEqual({
      pauseOnMetered: true,
      maxDownloadKiBps: null,
      maxUploadKiBps: null,
      deletionGuardPercent: 50,
      transferConcurrency: 4,
      ...sent,
    });
  });

  it.each<{ field: FieldName; value: string }>([
    { field: "maxDownloadKiBps", value: "0" },
    { field: "maxDownloadKiBps", value: "-5" },
    { field: "maxDownloadKiBps", value: "1,5" },
    { field: "maxDownloadKiBps", value: "12 Ko" },
    { field: "maxUploadKiBps", value: "10000001" },
    { field: "maxUploadKiBps", value: "1e3" },
    { field: "maxUploadKiBps", value: "99999999999999999999" },
    { field: "deletionGuardPercent", value: "" },
    { field: "deletionGuardPercent", value: "101" },
    { field: "deletionGuardPercent", value: "50%" },
    { field: "transferConcurrency", value: "0" },
    { field: "transferConcurrency", value: "17" },
    { field: "transferConcurrency", value: "" },
    { field: "transferConcurrency", value: "2.5" },
  ])("refuses $field “$value” with its French message, and only that one", ({ field, value }) => {
    const checked = checkForm({ ...FORM, [field]: value });
    expect(checked).toEqual({ ok: false, errors: { [field]: FIELD_MESSAGES[field] } });
  });

  it("names every field that does not fit", () => {
    const checked = checkForm({
      ...FORM,
      maxDownloadKiBps: "x",
      maxUploadKiBps: "0",
      deletionGuardPercent: "200",
      transferConcurrency: "99",
    });
    expect(checked.ok).toBe(false);
    if (checked.ok) return;
    expect(Object.keys(checked.errors).sort()).toEqual([
      "deletionGuardPercent",
      "maxDownloadKiBps",
      "maxUploadKiBps",
      "transferConcurrency",
    ]);
  });
});

describe("optionFields", () => {
  it("writes no limit as an empty field and numbers as typed digits", () => {
    expect(
      optionFields({
        pauseOnMetered: false,
        maxDownloadKiBps: null,
        maxUploadKiBps: 256,
        deletionGuardPercent: 30,
        transferConcurrency: 2,
      }),
    ).toEqual({
      pauseOnMetered: false,
      maxDownloadKiBps: "",
      maxUploadKiBps: "256",
      deletionGuardPercent: "30",
      transferConcurrency: "2",
    });
  });
});

describe("toggleExcluded", () => {
  it.each<{ name: string; before: string[]; folder: string; leftOut: boolean; after: string[] }>([
    {
      name: "leaves one out",
      before: [],
      folder: "/F/Vidéos",
      leftOut: true,
      after: ["/F/Vidéos"],
    },
    {
      name: "takes it back",
      before: ["/F/A", "/F/Vidéos"],
      folder: "/F/Vidéos",
      leftOut: false,
      after: ["/F/A"],
    },
    {
      name: "a parent left out takes its children's place",
      before: ["/F/Vidéos/2023", "/F/Vidéos/2024", "/F/Photos"],
      folder: "/F/Vidéos",
      leftOut: true,
      after: ["/F/Photos", "/F/Vidéos"],
    },
    {
      name: "a name that only starts the same is another folder",
      before: ["/F/Vidéos anciennes"],
      folder: "/F/Vidéos",
      leftOut: true,
      after: ["/F/Vidéos", "/F/Vidéos anciennes"],
    },
    {
      name: "twice is once",
      before: ["/F/Vidéos"],
      folder: "/F/Vidéos",
      leftOut: true,
      after: ["/F/Vidéos"],
    },
  ])("$name", ({ before, folder, leftOut, after }) => {
    expect(toggleExcluded(before, folder, leftOut)).toEqual(after);
  });

  it.each<{ a: string[]; b: string[]; same: boolean }>([
    { a: [], b: [], same: true },
    { a: ["/x", "/y"], b: ["/y", "/x"], same: true },
    { a: ["/x"], b: ["/x", "/y"], same: false },
    { a: ["/x"], b: ["/y"], same: false },
  ])("sameFolders($a, $b) is $same", ({ a, b, same }) => {
    expect(sameFolders(a, b)).toBe(same);
  });
});
