// Checks the production build: exactly index.html, one script and one stylesheet under assets/,
// nothing inline in index.html, a script and a stylesheet under their size budgets, and the
// shipped fonts inside the stylesheet; beside them bridge.js, the script the shell injects (a
// classic script: no import or export), which the native build embeds apart and never serves.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

// React and React DOM make most of it; the dashboard (pause, conflicts) and "Réglages" the rest.
const SCRIPT_BUDGET = 240 * 1024;
// The stylesheet carries the three Montserrat weights (about 25 KB each once in base64).
const STYLE_BUDGET = 96 * 1024;
const FONT_WEIGHTS = 3;
const dist = fileURLToPath(new URL("../dist", import.meta.url));

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [relative(dist, path)];
  });
}

const BRIDGE = "bridge.js";
const BRIDGE_BUDGET = 16 * 1024;
const problems = [];
const all = walk(dist).sort();
const files = all.filter((f) => f !== BRIDGE);
if (!all.includes(BRIDGE)) {
  problems.push(`${BRIDGE} is missing (vite build --config vite.bridge.config.ts)`);
} else {
  const size = statSync(join(dist, BRIDGE)).size;
  console.log(`${BRIDGE}: ${(size / 1024).toFixed(1)} KB (budget ${BRIDGE_BUDGET / 1024} KB)`);
  if (size > BRIDGE_BUDGET) problems.push(`${BRIDGE} is ${size} bytes, over ${BRIDGE_BUDGET}`);
  const text = readFileSync(join(dist, BRIDGE), "utf8");
  if (/^\s*(import|export)\b/m.test(text)) problems.push(`${BRIDGE} is a module, not a script`);
  if (!text.includes("__OMBRIX__")) problems.push(`${BRIDGE} does not define __OMBRIX__`);
}
const scripts = files.filter((f) => /^assets\/[^/]+\.js$/.test(f));
const styles = files.filter((f) => /^assets\/[^/]+\.css$/.test(f));
if (
  files.length !== 3 ||
  !files.includes("index.html") ||
  scripts.length !== 1 ||
  styles.length !== 1
) {
  problems.push(`expected index.html, one script and one stylesheet, found: ${files.join(", ")}`);
}

const html = readFileSync(join(dist, "index.html"), "utf8");
if (!/<html lang="fr">/.test(html)) problems.push('index.html has no lang="fr"');
if (/<style[\s>]/.test(html) || /\sstyle=/.test(html))
  problems.push("index.html holds inline style");
for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
  if (!/\bsrc=/.test(match[1]) || match[2].trim() !== "")
    problems.push("index.html holds an inline script");
}
for (const file of [...scripts, ...styles]) {
  if (!html.includes(`/${file}`)) problems.push(`index.html does not load ${file}`);
}

for (const file of scripts) {
  const size = statSync(join(dist, file)).size;
  console.log(`${file}: ${(size / 1024).toFixed(1)} KB (budget ${SCRIPT_BUDGET / 1024} KB)`);
  if (size > SCRIPT_BUDGET) problems.push(`${file} is ${size} bytes, over ${SCRIPT_BUDGET}`);
  const text = readFileSync(join(dist, file), "utf8");
  if (text.includes("createFakeShell")) problems.push(`${file} contains the development shell`);
}

for (const file of styles) {
  const size = statSync(join(dist, file)).size;
  console.log(`${file}: ${(size / 1024).toFixed(1)} KB (budget ${STYLE_BUDGET / 1024} KB)`);
  if (size > STYLE_BUDGET) problems.push(`${file} is ${size} bytes, over ${STYLE_BUDGET}`);
  const text = readFileSync(join(dist, file), "utf8");
  const inlined = text.match(/url\(["']?data:font\/woff2;base64,/g)?.length ?? 0;
  if (inlined !== FONT_WEIGHTS)
    problems.push(`${file} inlines ${inlined} woff2 fonts, expected ${FONT_WEIGHTS}`);
}

if (problems.length > 0) {
  for (const problem of problems) console.error(`check-dist: ${problem}`);
  process.exit(1);
}
console.log("check-dist: index.html, one script, one stylesheet, and bridge.js");
