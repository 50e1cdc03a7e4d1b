import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The native window loads this page under a content security policy that
// refuses inline code, and it expects the entry script ahead of the
// stylesheet in <head>. Vite produces exactly that today; fail the build
// rather than ship a page the window would refuse or load out of order.
// The test builds' harness page is served from another base and is held to
// the same rules.
function checkBuiltHtml(base = "/"): Plugin {
  const assets = `${base}assets/`.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return {
    name: "wrenfold:check-built-html",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const problems: string[] = [];
        if (/<script(?![^>]*\ssrc=)[^>]*>/i.test(html)) {
          problems.push("an inline <script>");
        }
        if (/<style[\s>]/i.test(html) || /\sstyle=/i.test(html)) {
          problems.push("inline style");
        }
        const script = html.search(new RegExp(`<script type="module" crossorigin src="${assets}`));
        const stylesheet = html.search(new RegExp(`<link rel="stylesheet" crossorigin href="${assets}`));
        if (script < 0 || stylesheet < 0 || stylesheet < script) {
          problems.push("the module script must come before the stylesheet link");
        }
        if (problems.length > 0) {
          throw new Error(`index.html: ${problems.join("; ")}`);
        }
        return html;
      },
    },
  };
}

const buildOutput = {
  entryFileNames: "assets/[name]-[hash].js",
  chunkFileNames: "assets/[name]-[hash].js",
  assetFileNames: "assets/[name]-[hash][extname]",
};

// `vite build --mode harness` builds the test harness page (src/testing/) instead, for test builds
// only: into its own folder, never dist/, so the release page table cannot pick it up. The native
// test build embeds dist-harness/ among its test pages, served under the harness's base.
const HARNESS_BASE = "/__test/harness/";
const harness = defineConfig({
  root: "src/testing",
  base: HARNESS_BASE,
  publicDir: false,
  plugins: [react(), checkBuiltHtml(HARNESS_BASE)],
  build: {
    outDir: "../../dist-harness",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rolldownOptions: { output: buildOutput },
  },
});

const page = defineConfig({
  base: "/",
  plugins: [react(), checkBuiltHtml()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    // The polyfill is an inline script, which the page's policy would block.
    modulePreload: { polyfill: false },
    rolldownOptions: { output: buildOutput },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});

export default defineConfig(({ mode }) => (mode === "harness" ? harness : page));
