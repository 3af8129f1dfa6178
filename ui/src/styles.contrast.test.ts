// Reads the stylesheet and checks that every colour used for small text keeps a contrast of at
// least 4.5:1 (WCAG AA) on the lightest background it can sit on: the page's top highlight under
// the card fill, plus the element's own fill where it has one.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const HERE = dirname(fileURLToPath(import.meta.url));
const CSS = readFileSync(join(HERE, "styles.css"), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");

type Rgba = [number, number, number, number];

/** Declarations of each single selector, in the order of the sheet (later ones win). */
function declarations(): Map<string, Map<string, string>> {
  const rules = new Map<string, Map<string, string>>();
  for (const [, selectors = "", body = ""] of CSS.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    for (const selector of selectors.split(",").map((s) => s.trim())) {
      const map = rules.get(selector) ?? new Map<string, string>();
      for (const line of body.split(";")) {
        const colon = line.indexOf(":");
        if (colon > 0) map.set(line.slice(0, colon).trim(), line.slice(colon + 1).trim());
      }
      rules.set(selector, map);
    }
  }
  return rules;
}

const RULES = declarations();

function property(selector: string, name: string): string | undefined {
  return RULES.get(selector)?.get(name);
}

/** A colour value: #rrggbb, rgba(r, g, b, a) or var(--token) of the root. */
function colour(value: string): Rgba {
  const token = /^var\((--[\w-]+)\)$/.exec(value)?.[1];
  if (token) {
    const resolved = property(":root", token);
    if (!resolved) throw new Error(`${token} is not declared on :root`);
    return colour(resolved);
  }
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(value);
  if (hex) return [1, 2, 3].map((i) => parseInt(hex[i] ?? "", 16)).concat(1) as Rgba;
  const rgba = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(value);
  if (rgba) return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), Number(rgba[4] ?? 1)];
  throw new Error(`not a colour: ${value}`);
}

/** Every colour named in a background value (a plain colour or a gradient's stops). */
function backgroundColours(value: string): Rgba[] {
  return [...value.matchAll(/#[0-9a-f]{6}|rgba?\([^)]*\)|var\(--[\w-]+\)/gi)].map((m) =>
    colour(m[0]),
  );
}

function over(top: Rgba, bottom: Rgba): Rgba {
  const a = top[3];
  return [0, 1, 2].map((i) => (top[i] ?? 0) * a + (bottom[i] ?? 0) * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

/** The lightest point of the page: the top highlight of the body's background, under a card. */
function panelBackground(): Rgba {
  const body = property("body", "background") ?? "";
  const highlight = /radial-gradient\([^,]*,\s*(#[0-9a-f]{6})/i.exec(body)?.[1];
  if (!highlight) throw new Error("the body has no radial highlight");
  return over(colour("var(--card)"), colour(highlight));
}

/** The text colour a selector ends with: its own, else the root's. */
function textColour(selector: string): Rgba {
  const value = property(selector, "color") ?? property(":root", "color");
  if (!value) throw new Error(`${selector} has no colour`);
  return colour(value);
}

// Small text of the page: [what, selector of its colour, selectors of the fills under it, from
// the panel up].
const SMALL_TEXT: [string, string, string[]][] = [
  ["body text", ":root", []],
  ["foot", ".foot", []],
  ["lede", ".lede", []],
  ["account line", ".account-line", []],
  ["row label", ".row dt", []],
  ["last pass line", ".pass-line", []],
  ["activity time", ".activity-line time", []],
  ["kicker", ".kicker", []],
  ["error line", ".error", []],
  ["update failure", ".update-reason", []],
  ["quiet button", ".ghost.quiet", []],
  ["badge idle", ".badge.idle", []],
  ["badge ok", ".badge.ok", []],
  ["badge run", ".badge.run", []],
  ["badge bad", ".badge.bad", []],
  ["warning box", ".warn", [".warn"]],
  ["plain tag", ".tag", [".activity-list", ".tag"]],
  ["received tag", ".tag.downloaded", [".activity-list", ".tag"]],
  ["sent tag", ".tag.uploaded", [".activity-list", ".tag"]],
  ["conflict tag", ".tag.conflict", [".activity-list", ".tag.conflict"]],
  ["removed tag", ".tag.removed", [".activity-list", ".tag"]],
  ["pushed tag", ".tag.pushed", [".activity-list", ".tag"]],
  ["activity name", ".activity-name", [".activity-list"]],
  ["primary button", ".cta", [".cta"]],
  ["setting hint", ".setting-hint", []],
  ["setting unit", ".field-unit", []],
  ["folder left out", ".tree-tag", []],
  ["folder tree note", ".tree-note", []],
  ["saved confirmation", ".confirm", []],
  ["limit field", ".field-input input", [".field-input input"]],
  ["badge paused", ".badge.paused", []],
  ["pause choice", ":root", [".pause-choices"]],
  ["paused line", ".paused-text", [".paused-line"]],
  ["paused hint", ".paused-hint", [".paused-line"]],
  ["left-out note", ".excluded-note", [".excluded-note"]],
  ["conflicts title", ".conflicts-title", [".conflicts"]],
  ["conflicts lede", ".conflicts-lede", [".conflicts"]],
  ["conflict role", ".conflict-role", [".conflicts"]],
  ["conflict facts", ".conflict-facts", [".conflicts"]],
  ["conflict name label", ".conflict-label", [".conflicts"]],
  ["conflict name input", ".conflict-input", [".conflicts", ".conflict-input"]],
];

describe("contrast of small text", () => {
  it("reads the palette it checks", () => {
    // A parser that found nothing would make every case below meaningless.
    expect(RULES.get(":root")?.get("--muted")).toMatch(/^#/);
    expect(contrast(colour("#ffffff"), colour("#000000"))).toBeCloseTo(21, 5);
    expect(contrast(colour("#777777"), colour("#ffffff"))).toBeCloseTo(4.48, 2);
  });

  it.each(SMALL_TEXT)("%s (%s) reaches 4.5:1", (_what, selector, fills) => {
    // Each fill lays its colours over every ground found so far (a gradient gives several).
    let grounds = [panelBackground()];
    for (const fill of fills) {
      const value = property(fill, "background") ?? property(fill, "background-color");
      if (!value) throw new Error(`${fill} has no background`);
      grounds = grounds.flatMap((ground) => backgroundColours(value).map((c) => over(c, ground)));
    }
    for (const ground of grounds) {
      const text = over(textColour(selector), ground);
      expect(contrast(text, ground)).toBeGreaterThanOrEqual(4.5);
    }
  });
});
