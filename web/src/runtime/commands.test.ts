// The page's command table held against the backend's own sources, read as text: the page
// contract's list of names and the dispatcher's rows with the keys each row's body reads.
import { describe, expect, it } from "vitest";
import pageContractSource from "../../../native/src/shell/page_contract.h?raw";
import { COMMANDS, sendCommand, type InvokeCommand } from "./commands";

const dispatchSources = import.meta.glob<string>("../../../native/src/command_dispatch/*.cpp", {
  query: "?raw",
  import: "default",
  eager: true,
});
// The headers, where the request records shared by several commands and their reads stand.
const dispatchHeaders = import.meta.glob<string>("../../../native/src/command_dispatch/*.h", {
  query: "?raw",
  import: "default",
  eager: true,
});

// The contract's names that no client of the page sends, each for its reason.
const UNCALLED_CONTRACT_COMMANDS = new Map([
  // An older name of "codex_desktop_projects", whose row runs the same body.
  ["list_codex_desktop_projects", "served under its newer name"],
  // The account switch relaunches Codex Desktop inside its own transaction.
  ["relaunch_codex_desktop_for_account", "part of the account switch"],
  // The page has no custom command of the older kind left to turn into a workflow.
  ["workflow_migrate_legacy", "no older custom commands on the page"],
]);

// Readers of the call's arguments that take a key: the ones the call is refused without, and the
// ones that read a key only when it is given.
const REQUIRED_READERS = [
  "text",
  "boolean",
  "unsigned8",
  "unsigned16",
  "listed",
  "value",
  "object",
  "record",
  "strict_value",
  "strict_object",
  "record_with",
  "accept",
];
const OPTIONAL_READERS = [
  "optional_text",
  "optional_texts",
  "given",
  "given_text",
  "given_integer",
  "given_texts",
  "given_record_or_arguments",
];
const READERS = [...REQUIRED_READERS, ...OPTIONAL_READERS];

// The source with every comment blanked out, offsets and string literals kept.
function withoutComments(source: string): string {
  let out = "";
  let i = 0;
  while (i < source.length) {
    const two = source.slice(i, i + 2);
    if (two === "//") {
      const end = source.indexOf("\n", i);
      const stop = end < 0 ? source.length : end;
      out += " ".repeat(stop - i);
      i = stop;
    } else if (two === "/*") {
      const stop = source.indexOf("*/", i) + 2;
      out += source.slice(i, stop).replace(/[^\n]/g, " ");
      i = stop;
    } else if (source[i] === '"' || source[i] === "'") {
      const stop = literalEnd(source, i);
      out += source.slice(i, stop);
      i = stop;
    } else {
      out += source[i];
      i += 1;
    }
  }
  return out;
}

// The offset just past the string or character literal that starts at `start`.
function literalEnd(code: string, start: number): number {
  const quote = code[start];
  let i = start + 1;
  while (i < code.length && code[i] !== quote) {
    i += code[i] === "\\" ? 2 : 1;
  }
  return i + 1;
}

// The offset of the bracket that closes the one at `open`, literals skipped.
function closing(code: string, open: number): number {
  const pairs: Record<string, string> = { "(": ")", "{": "}" };
  const close = pairs[code[open]!]!;
  let depth = 0;
  for (let i = open; i < code.length; i += 1) {
    const char = code[i]!;
    if (char === '"' || char === "'") {
      i = literalEnd(code, i) - 1;
    } else if (char === code[open]) {
      depth += 1;
    } else if (char === close) {
      depth -= 1;
      if (depth === 0) {
        return i;
      }
    }
  }
  throw new Error(`unbalanced ${code[open]} at ${open}`);
}

// The comma-separated parts of a parameter or argument list, nesting kept together.
function topLevelParts(list: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < list.length; i += 1) {
    const char = list[i]!;
    if (char === '"' || char === "'") {
      i = literalEnd(list, i) - 1;
    } else if ("(<{[".includes(char)) {
      depth += 1;
    } else if (")>}]".includes(char) && list[i - 1] !== "-") {
      depth -= 1;
    } else if (char === "," && depth === 0) {
      parts.push(list.slice(start, i).trim());
      start = i + 1;
    }
  }
  const last = list.slice(start).trim();
  return last === "" ? parts : [...parts, last];
}

interface NativeFunction {
  params: string[];
  body: string;
}

// The functions a file defines at namespace level: their parameter names and their bodies.
function nativeFunctions(source: string): Map<string, NativeFunction[]> {
  const code = withoutComments(source);
  const functions = new Map<string, NativeFunction[]>();
  for (const match of code.matchAll(/^[A-Za-z_][^\n;{}()]*?(?<![:\w])([a-z_][a-z0-9_]*)\s*\(/gm)) {
    const open = match.index + match[0].length - 1;
    const close = closing(code, open);
    const rest = code.slice(close + 1);
    const brace = rest.search(/[{;]/);
    if (brace < 0 || rest[brace] === ";") {
      continue;
    }
    const bodyStart = close + 1 + brace;
    const params = topLevelParts(code.slice(open + 1, close)).map((param) => {
      const pointer = /\(\s*\*\s*(\w+)\s*\)/.exec(param);
      return pointer ? pointer[1]! : (/(\w+)\s*(=.*)?$/.exec(param)?.[1] ?? "");
    });
    const body = code.slice(bodyStart, closing(code, bodyStart) + 1);
    const name = match[1]!;
    functions.set(name, [...(functions.get(name) ?? []), { params, body }]);
  }
  return functions;
}

interface DeclaredKeys {
  required: Set<string>;
  optional: Set<string>;
  // The body hands the whole argument object to a reader of its own.
  wholeObject: boolean;
}

const readerCall = new RegExp(`\\b\\w+\\s*\\.\\s*(${READERS.join("|")})\\s*\\(\\s*(?:"([^"]*)"|(\\w+))\\s*[,)]`, "g");

// The keys a body reads: its own reads, the reads of the helpers of its file that it calls or
// hands on (by name or address), and the keys it passes to a helper that reads a parameter.
function declaredKeys(functions: Map<string, NativeFunction[]>, name: string, seen = new Set<string>()): DeclaredKeys {
  const keys: DeclaredKeys = { required: new Set(), optional: new Set(), wholeObject: false };
  if (seen.has(name)) {
    return keys;
  }
  seen.add(name);
  const add = (reader: string, key: string) =>
    (REQUIRED_READERS.includes(reader) ? keys.required : keys.optional).add(key);
  for (const { body } of functions.get(name) ?? []) {
    for (const [, reader, key] of body.matchAll(readerCall)) {
      if (key !== undefined) {
        add(reader!, key);
      }
    }
    // The whole object: dereferenced, or read as a record when the key wrapping it is absent.
    if (/\*\s*\w+\s*\.\s*arguments_object\s*\(\s*\)|\b\w+\s*\.\s*given_record_or_arguments\s*\(/.test(body)) {
      keys.wholeObject = true;
    }
    for (const [helper, definitions] of functions) {
      if (helper === name) {
        continue;
      }
      const uses = [...body.matchAll(new RegExp(`(?<![\\w.:>])(&\\s*)?${helper}\\b(\\s*\\()?`, "g"))].filter(
        (use) => use[1] !== undefined || use[2] !== undefined,
      );
      if (uses.length === 0) {
        continue;
      }
      const inner = declaredKeys(functions, helper, seen);
      inner.required.forEach((key) => keys.required.add(key));
      inner.optional.forEach((key) => keys.optional.add(key));
      keys.wholeObject ||= inner.wholeObject;
      // A helper that reads the key its caller names: the caller's literal at that place.
      for (const { params, body: helperBody } of definitions) {
        for (const [, reader, , param] of helperBody.matchAll(readerCall)) {
          const index = param === undefined ? -1 : params.indexOf(param);
          if (index < 0) {
            continue;
          }
          for (const use of uses.filter((found) => found[2] !== undefined)) {
            const open = use.index + use[0].length - 1;
            const argument = topLevelParts(body.slice(open + 1, closing(body, open)))[index];
            const literal = argument === undefined ? null : /^"([^"]*)"$/.exec(argument);
            if (literal) {
              add(reader!, literal[1]!);
            }
          }
        }
      }
    }
  }
  return keys;
}

function contractNames(): string[] {
  const list = /page_contract\[\]\s*=\s*\{([^}]*)\}/.exec(withoutComments(pageContractSource));
  if (!list) {
    throw new Error("page_contract.h: no list of names");
  }
  return [...list[1]!.matchAll(/"([^"]+)"/g)].map((found) => found[1]!);
}

interface NativeRow {
  keys: DeclaredKeys;
}

// The request records of the dispatcher's files: each record's type (a template by its name) with
// the body of the `read` that fills it from the call's arguments, kept among its file's functions
// under "read:<type>".
function withRequestReaders(source: string, functions: Map<string, NativeFunction[]>): Map<string, NativeFunction[]> {
  const code = withoutComments(source);
  const all = new Map(functions);
  const definition =
    /\bbool\s+read\s*\(\s*common::CallArguments\s*&\s*\w+\s*,\s*(\w+)\s*(?:<[^()]*?>)?\s*&\s*\w+\s*\)\s*\{/g;
  for (const match of code.matchAll(definition)) {
    const open = match.index + match[0].length - 1;
    all.set(`read:${match[1]!}`, [{ params: [], body: code.slice(open, closing(code, open) + 1) }]);
  }
  return all;
}

// The record types that other names stand for: `using Name = Record<...>;`, templates included.
function requestAliases(sources: readonly string[]): Map<string, string> {
  const aliases = new Map<string, string>();
  for (const source of sources) {
    for (const [, alias, record] of withoutComments(source).matchAll(/\busing\s+(\w+)\s*=\s*(\w+)\s*</g)) {
      aliases.set(alias!, record!);
    }
  }
  return aliases;
}

// The request record types a handler of the file takes: its parameters passed as const references.
function requestTypes(source: string, handler: string, aliases: ReadonlyMap<string, string>): string[] {
  const code = withoutComments(source);
  const types = new Set<string>();
  for (const match of code.matchAll(new RegExp(`\\bvoid\\s+${handler}\\s*\\(`, "g"))) {
    const open = match.index + match[0].length - 1;
    for (const param of topLevelParts(code.slice(open + 1, closing(code, open)))) {
      // A record taken by value or by const reference: "const ns::Name<...>& name", "Name name".
      const type = /^(?:const\s+)?(?:\w+::)*(\w+)\s*(?:<.*>)?\s*&?\s*\w+$/s.exec(param)?.[1];
      if (type === undefined || (/&/.test(param) && !/^const\b/.test(param))) {
        continue;
      }
      let record = type;
      for (let hops = 0; aliases.has(record) && hops < 8; hops += 1) {
        record = aliases.get(record)!;
      }
      types.add(record);
    }
  }
  return [...types];
}

// Every dispatcher row, by the name it serves, with the keys its body and its request record read.
function dispatcherRows(): Map<string, NativeRow> {
  const rows = new Map<string, NativeRow>();
  const sources = [...Object.values(dispatchSources), ...Object.values(dispatchHeaders)];
  const aliases = requestAliases(sources);
  const files = sources.map((source) => ({ source, functions: withRequestReaders(source, nativeFunctions(source)) }));
  const rowPattern = /\{\s*"([^"]+)"\s*,\s*RunsOn::\w+\s*,\s*&(?:serve<\s*&)?(\w+)/g;
  for (const source of Object.values(dispatchSources)) {
    for (const [, name, body] of withoutComments(source).matchAll(rowPattern)) {
      const file = files.find(({ functions }) => functions.has(body!));
      if (!file) {
        throw new Error(`no body ${body} for the row of ${name}`);
      }
      const keys = declaredKeys(file.functions, body!);
      for (const type of files.flatMap(({ source: text }) => requestTypes(text, body!, aliases))) {
        const reader = files.find(({ functions }) => functions.has(`read:${type}`));
        if (!reader) {
          // A state the handler only reads; a request record always has its read.
          if (/(Request|Argument)$/.test(type)) {
            throw new Error(`no reader of ${type} for the row of ${name}`);
          }
          continue;
        }
        const read = declaredKeys(reader.functions, `read:${type}`);
        read.required.forEach((key) => keys.required.add(key));
        read.optional.forEach((key) => keys.optional.add(key));
        keys.wholeObject ||= read.wholeObject;
      }
      rows.set(name!, { keys });
    }
  }
  return rows;
}

const table = Object.values(COMMANDS);
const contract = contractNames();
const rows = dispatcherRows();

describe("the native sources as the test reads them", () => {

  it("finds the contract's names and a row for each", () => {
    expect(contract.length).toBeGreaterThan(70);
    expect(contract.filter((name) => !rows.has(name))).toEqual([]);
  });

  it.each<[string, string[], string[]]>([
    // A key read through the row's own body.
    ["set_widget_all_tasks_rows", ["requestedRows"], []],
    // Through a helper of the file, and a helper's helper.
    ["managed_codex_start_thread", ["request"], []],
    ["poll_codex_profile_login", ["accountId"], []],
    ["switch_codex_account", ["request"], []],
    // Through a helper that reads the key its caller names.
    ["workflow_start", ["request"], []],
    // Keys read only when given.
    ["native_speech_start", ["sessionId"], ["language"]],
    ["plugin:global-shortcut|register", [], ["handler", "shortcut", "shortcuts"]],
    // States and windows the dispatcher hands in are no keys of the page's.
    ["codex_desktop_run_controls", ["request"], []],
    ["codex_hook_status", [], []],
  ])("reads the keys of %s", (name, required, optional) => {
    const keys = rows.get(name)!.keys;
    expect([...keys.required].sort()).toEqual(required);
    expect([...keys.optional].sort()).toEqual(optional);
    expect(keys.wholeObject).toBe(false);
  });

  it("sees a row that reads its whole argument object", () => {
    expect(rows.get("plugin:dialog|open")!.keys.wholeObject).toBe(true);
  });
});

describe("the command table", () => {
  it("names each command once", () => {
    const names = table.map((command) => command.name);
    expect(new Set(names).size).toBe(names.length);
  });

  it("calls only commands of the contract or the shell's own", () => {
    expect(
      table.map((command) => command.name).filter((name) => !contract.includes(name) && !name.startsWith("plugin:")),
    ).toEqual([]);
  });

  it("calls every command of the contract but the ones left for their reasons", () => {
    const called = new Set(table.map((command) => command.name));
    expect(contract.filter((name) => !called.has(name))).toEqual([...UNCALLED_CONTRACT_COMMANDS.keys()]);
  });

  it("calls only commands that a row serves", () => {
    expect(table.map((command) => command.name).filter((name) => !rows.has(name))).toEqual([]);
  });

  it.each(table.map((command) => [command.name, command] as const))(
    "%s sends the keys its row reads",
    (name, command) => {
      const { required, optional, wholeObject } = rows.get(name)!.keys;
      const sent: string[] = [...command.keys].sort();
      expect(new Set(sent).size).toBe(sent.length);
      if (wholeObject) {
        return;
      }
      // Every key the page sends is read, and every key the row cannot do without is sent.
      expect(sent.filter((key) => !required.has(key) && !optional.has(key))).toEqual([]);
      expect([...required].filter((key) => !sent.includes(key)).sort()).toEqual([]);
    },
  );
});

describe("sendCommand", () => {
  function recorder(reply: unknown) {
    const calls: unknown[][] = [];
    const invoke: InvokeCommand = (...call) => {
      calls.push(call);
      return Promise.resolve(reply);
    };
    return { calls, invoke };
  }

  it("sends a command without keys with no argument object at all", async () => {
    const { calls, invoke } = recorder({ state: "configured", lifecycleAvailable: true });
    await expect(sendCommand(invoke, COMMANDS.hookStatus)).resolves.toEqual({
      state: "configured",
      lifecycleAvailable: true,
    });
    expect(calls).toEqual([["codex_hook_status"]]);
  });

  it("sends the arguments as they are and hands the request to the reply's check", async () => {
    const { calls, invoke } = recorder([]);
    await expect(sendCommand(invoke, COMMANDS.desktopProjectTasks, { rootThreadId: "root" })).rejects.toThrow(
      "Invalid Codex Desktop project task relationships",
    );
    expect(calls).toEqual([["list_codex_desktop_project_tasks", { rootThreadId: "root" }]]);
  });

  it("refuses a reply that fails the table's check", async () => {
    const { invoke } = recorder("installed");
    await expect(sendCommand(invoke, COMMANDS.hookStatus)).rejects.toThrow(new Error("Invalid Codex hook status"));
  });

  it("passes a backend failure on as it came", async () => {
    const failure = { code: "runtime_unavailable", message: "Managed Codex is unavailable" };
    const invoke: InvokeCommand = () => Promise.reject(failure as unknown as Error);
    await expect(sendCommand(invoke, COMMANDS.providerSnapshot)).rejects.toBe(failure);
  });
});
