import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import globals from "globals";

export default defineConfig([
  { ignores: ["node_modules/", "artifacts/"] },
  {
    files: ["**/*.{js,mjs}"],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.node },
  },
  {
    // Functions handed to page.evaluate() run in the page, where window is the page's.
    files: ["tests/**/*.mjs"],
    languageOptions: { globals: { window: "readonly" } },
  },
  {
    // The fixture pages' scripts run in the window under test, not in node.
    files: ["fixtures/pages/**/*.js"],
    languageOptions: { globals: globals.browser, sourceType: "script" },
  },
]);
