import { readdirSync } from "node:fs";
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import { defineConfig } from "eslint/config";
import globals from "globals";
import tseslint from "typescript-eslint";

// The page's folders under src/. Each one is a unit with a public face, its index file; the list
// names the folders the page is laid out in and adds any other folder that exists, so a new folder
// is held to the same boundaries from its first file.
const plannedFolders = [
  "runtime",
  "domain",
  "data",
  "widget",
  "components",
  "voice",
  "workflow",
  "telemetry",
  "testing",
];
const existingFolders = readdirSync(new URL("./src", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);
const folders = [...new Set([...plannedFolders, ...existingFolders])];

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const sourceExtension = "(\\.[cm]?[jt]sx?)?";

// What a file outside `folder` may not import from it: anything but its index, and for tests also
// its builders of valid model values (testFixtures). The shell bridge gets its own message, because
// only runtime/ talks to the backend.
function boundaryPatterns(folder, forTests) {
  const name = escape(folder);
  const open = ["index", ...(folder === "runtime" ? ["shell"] : []), ...(forTests ? ["testFixtures"] : [])];
  const patterns = [
    {
      regex: `(^|/)${name}/(?!(${open.join("|")})${sourceExtension}$).+`,
      message: `Import ${folder}/ through its index; its other files are its own.`,
    },
  ];
  if (folder === "runtime") {
    patterns.push({
      regex: `(^|/)runtime/shell${sourceExtension}$`,
      message: "Only runtime/ talks to the backend: use what runtime/index exports.",
    });
  }
  return patterns;
}

function restrictedImports(ownFolder, forTests = false) {
  const patterns = folders
    .filter((folder) => folder !== ownFolder)
    .flatMap((folder) => boundaryPatterns(folder, forTests));
  return { "no-restricted-imports": ["error", { patterns }] };
}

export default defineConfig([
  { ignores: ["dist/", "dist-harness/", "node_modules/"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      globals: globals.browser,
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [reactHooks.configs.flat.recommended],
  },
  {
    // Rejections carry the backend's error value as it was sent, a string or an object, because
    // callers compare the backend's strings exactly; wrapping them in an Error would lose that.
    files: ["src/runtime/shell.ts"],
    rules: { "@typescript-eslint/only-throw-error": "off" },
  },
  {
    // Fakes are async to keep the real functions' promise semantics, and the matchers of
    // expect.any() and the like are typed any.
    files: ["**/*.test.{ts,tsx}"],
    rules: { "@typescript-eslint/require-await": "off", "@typescript-eslint/no-unsafe-assignment": "off" },
  },
  {
    files: ["**/*.js"],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.node },
  },
  // Files at the top of src/ see every folder from outside.
  { files: ["src/*.{ts,tsx}"], rules: restrictedImports(null) },
  ...folders.map((folder) => ({ files: [`src/${folder}/**/*.{ts,tsx}`], rules: restrictedImports(folder) })),
  { files: ["src/*.test.{ts,tsx}"], rules: restrictedImports(null, true) },
  // A folder's test fixtures build on other folders' fixtures as its tests do.
  ...folders.map((folder) => ({
    files: [`src/${folder}/**/*.test.{ts,tsx}`, `src/${folder}/testFixtures.ts`],
    rules: restrictedImports(folder, true),
  })),
]);
