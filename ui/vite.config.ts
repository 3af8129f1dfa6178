/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The desktop shell embeds exactly three files: index.html, one script and one stylesheet under
// assets/. Everything here serves that: no code splitting, one stylesheet, no public folder, no
// preload helper, fonts inlined into the stylesheet, and nothing written inline into index.html (the content security policy allows
// no inline script).
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  clearScreen: false,
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari15",
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    // The fonts go into the stylesheet as data: addresses (the policy allows fonts from data:);
    // nothing else is inlined.
    assetsInlineLimit: (file) => file.endsWith(".woff2"),
    rolldownOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./vitest.setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
