import { defineConfig } from "vite";

// The script the desktop shell injects before the page's own (src/injected/): one classic script,
// dist/bridge.js, built after the page into the same folder. The native build embeds it apart from
// the page's files; it is never served.
export default defineConfig({
  publicDir: false,
  clearScreen: false,
  build: {
    outDir: "dist",
    emptyOutDir: false,
    target: "safari15",
    minify: false,
    sourcemap: false,
    lib: {
      entry: "src/injected/entry.ts",
      formats: ["iife"],
      name: "ombrixBridge",
      fileName: () => "bridge.js",
    },
  },
});
