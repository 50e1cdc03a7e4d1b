import { readdirSync } from "node:fs";
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import { defineConfig } from "eslint/config";
import globals from "globals";
import tseslint from "typescript-eslint";

const sourceRoot = new URL("./src/", import.meta.url);

// The page's folders under src/, at any depth. Each one is a unit with a public face, its index
// file; the list names the folders the page is laid out in and adds any other folder that exists,
// so a new folder is held to the same boundaries from its first file.
const plannedFolders = [
  "runtime",
  "domain",
  "store",
  "data",
  "widget",
  "components",
  "voice",
  "workflow",
  "telemetry",
  "testing",
];

function foldersBelow(relative) {
  return readdirSync(new URL(relative, sourceRoot), { withFileTypes: true })
    .filter((entry) => entry.isDirectory())
    .flatMap((entry) => {
      const folder = `${relative}${entry.name}`;
      return [folder, ...foldersBelow(`${folder}/`)];
    });
}

// Shallow folders first, so that a nested folder's settings come later and win for its files.
const folders = [...new Set([...plannedFolders, ...foldersBelow("")])].sort(
  (a, b) => a.split("/").length - b.split("/").length || a.localeCompare(b),
);

// The files at the top of src/: the page's start and its root, which see every folder and which
// no folder may use.
const topFiles = readdirSync(sourceRoot, { withFileTypes: true })
  .filter((entry) => entry.isFile() && /\.[cm]?[jt]sx?$/.test(entry.name))
  .map((entry) => entry.name.replace(/(\.test)?\.[cm]?[jt]sx?$/, ""));

// The layers that what the user sees is built on, each with the layers it may use. A feature, any
// other folder (widget/ and every folder inside it), uses the layers and reaches a sibling feature
// only through that feature's index. No layer uses a feature or the page's top files, so a change
// in what the user sees never reaches down into the records, the components or the line to the
// backend. testing/ is a page of its own and sees everything through the faces.
const layers = {
  domain: [],
  store: [],
  workflow: [],
  telemetry: [],
  components: ["domain"],
  data: ["domain"],
  runtime: ["domain", "workflow", "store"],
  voice: ["domain", "runtime"],
};
const pages = ["testing"];

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const sourceExtension = "(\\.[cm]?[jt]sx?)?";
const topFolderOf = (folder) => folder.split("/")[0];
const baseName = (folder) => folder.split("/").at(-1);
const contains = (outer, inner) => inner === outer || inner.startsWith(`${outer}/`);

// What a file outside `folder` may not import from it: anything but its index, and for tests also
// its builders of valid model values (testFixtures). The shell bridge gets its own message, because
// only runtime/ talks to the backend.
function boundaryPatterns(folder, forTests) {
  const name = escape(baseName(folder));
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

// Which way a folder's imports may point: a layer only to the layers below it, and no folder but a
// page of its own to the top files.
function directionPatterns(ownFolder) {
  if (ownFolder === null || pages.includes(topFolderOf(ownFolder))) {
    return [];
  }
  const up = `^(\\.\\./){${ownFolder.split("/").length}}`;
  const patterns = [
    {
      regex: `${up}(${topFiles.map(escape).join("|")})${sourceExtension}$`,
      message: "The page's top files use the folders; no folder uses them.",
    },
  ];
  const layer = topFolderOf(ownFolder);
  const below = layers[layer];
  if (below !== undefined) {
    const above = folders
      .map(topFolderOf)
      .filter((folder, index, all) => all.indexOf(folder) === index && folder !== layer && !below.includes(folder));
    patterns.push({
      regex: `${up}(${above.map(escape).join("|")})(/|$)`,
      message: `${layer}/ is a layer${below.length > 0 ? ` on ${below.join(", ")}` : ""}: it uses no feature and no other layer.`,
    });
  }
  return patterns;
}

function restrictedImports(ownFolder, forTests = false) {
  const patterns = [
    ...folders
      .filter((folder) => ownFolder === null || !contains(folder, ownFolder))
      .flatMap((folder) => boundaryPatterns(folder, forTests)),
    ...directionPatterns(ownFolder),
  ];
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
    // A circle of imports, types included, means two files that cannot be read, tested or moved
    // one without the other; the shared piece belongs in a file of its own.
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
    },
    rules: { "import-x/no-cycle": ["error", { includeTypes: true }] },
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
