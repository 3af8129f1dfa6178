// Checks the production build: exactly index.html, one script and one stylesheet under assets/,
// nothing inline in index.html, and a script under the size budget.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const SCRIPT_BUDGET = 200 * 1024;
const dist = fileURLToPath(new URL("../dist", import.meta.url));

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [relative(dist, path)];
  });
}

const problems = [];
const files = walk(dist).sort();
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

if (problems.length > 0) {
  for (const problem of problems) console.error(`check-dist: ${problem}`);
  process.exit(1);
}
console.log("check-dist: index.html, one script, one stylesheet");
