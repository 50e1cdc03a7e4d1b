import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellEvent } from "./shell";

type Shell = typeof import("./shell");

interface Call {
  url: string;
  method: string | undefined;
  headers: Record<string, string>;
  body: unknown;
}

type Answer = Response | Error | ((call: Call) => Response | Error);

const APP_PAGE = { protocol: "app:", origin: "null", host: "localhost" };
const TEST_PAGE = { protocol: "http:", origin: "http://127.0.0.1:4455", host: "127.0.0.1:4455" };
const TEST_ENDPOINT = { token: "tok/en 1", window: "main win" };

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

// A backend that answers every command with {} unless told otherwise per command.
function fakeBackend(answers: Record<string, Answer> = {}) {
  const calls: Call[] = [];
  const fetchFn = vi.fn(async (input: string, init?: RequestInit) => {
    const call: Call = {
      url: input,
      method: init?.method,
      headers: { ...(init?.headers as Record<string, string>) },
      body: typeof init?.body === "string" ? JSON.parse(init.body) : init?.body,
    };
    calls.push(call);
    const command = decodeURIComponent(new URL(input).pathname.replace(/^\/__ipc\//, ""));
    let answer = answers[command] ?? json({});
    if (typeof answer === "function") {
      answer = answer(call);
    }
    if (answer instanceof Error) {
      throw answer;
    }
    return answer;
  });
  vi.stubGlobal("fetch", fetchFn);
  const commands = (name: string) => calls.filter((c) => decodeURIComponent(c.url).includes(`/__ipc/${name}`));
  return { calls, commands };
}

class FakeEventSource extends EventTarget {
  static instances: FakeEventSource[] = [];
  onmessage: ((event: MessageEvent) => void) | null = null;

  constructor(readonly url: string) {
    super();
    FakeEventSource.instances.push(this);
  }

  send(data: string): void {
    const message = new MessageEvent("message", { data });
    this.dispatchEvent(message);
    this.onmessage?.(message);
  }

  close(): void {}
}

async function loadShell(page: object, endpoint?: unknown): Promise<Shell> {
  vi.stubGlobal("location", page);
  vi.stubGlobal("__WRENFOLD_TEST_ENDPOINT__", endpoint);
  vi.resetModules();
  return import("./shell");
}

beforeEach(() => {
  FakeEventSource.instances = [];
  vi.stubGlobal("EventSource", FakeEventSource);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("invoke transport", () => {
  it.each([
    {
      name: "app page, listen command with args",
      page: APP_PAGE,
      endpoint: undefined,
      cmd: "plugin:event|listen",
      args: { event: "tick", handler: 3 },
      url: "app://localhost/__ipc/plugin%3Aevent%7Clisten",
      headers: { "Content-Type": "application/json" },
      body: { event: "tick", handler: 3 },
    },
    {
      name: "app page, no args sends an empty object",
      page: APP_PAGE,
      endpoint: undefined,
      cmd: "get_usage",
      args: undefined,
      url: "app://localhost/__ipc/get_usage",
      headers: { "Content-Type": "application/json" },
      body: {},
    },
    {
      name: "test endpoint on http page",
      page: TEST_PAGE,
      endpoint: TEST_ENDPOINT,
      cmd: "plugin:event|listen",
      args: { event: "tick", handler: 1 },
      url: "http://127.0.0.1:4455/__ipc/plugin%3Aevent%7Clisten?window=main%20win",
      headers: { "Content-Type": "application/json", "X-Ipc-Token": "tok/en 1" },
      body: { event: "tick", handler: 1 },
    },
    {
      name: "test endpoint ignored on an app page",
      page: APP_PAGE,
      endpoint: TEST_ENDPOINT,
      cmd: "a b/c?d",
      args: { n: 1 },
      url: "app://localhost/__ipc/a%20b%2Fc%3Fd",
      headers: { "Content-Type": "application/json" },
      body: { n: 1 },
    },
    {
      name: "incomplete test endpoint ignored on an http page",
      page: TEST_PAGE,
      endpoint: { token: "t" },
      cmd: "get_usage",
      args: {},
      url: "app://localhost/__ipc/get_usage",
      headers: { "Content-Type": "application/json" },
      body: {},
    },
  ])("$name", async ({ page, endpoint, cmd, args, url, headers, body }) => {
    const shell = await loadShell(page, endpoint);
    const backend = fakeBackend();

    await shell.invoke(cmd, args);

    expect(backend.calls).toEqual([{ url, method: "POST", headers, body }]);
  });
});

describe("invoke answers", () => {
  it.each([
    { name: "200 JSON object", answer: json({ used: 3, limit: 10 }), resolves: { used: 3, limit: 10 } },
    {
      name: "200 JSON with charset",
      answer: new Response('"ok"', { headers: { "Content-Type": "application/json; charset=utf-8" } }),
      resolves: "ok",
    },
    { name: "200 JSON null", answer: json(null), resolves: null },
    {
      name: "200 plain text as text",
      answer: new Response("3 tasks", { headers: { "Content-Type": "text/plain" } }),
      resolves: "3 tasks",
    },
  ])("resolves $name", async ({ answer, resolves }) => {
    const shell = await loadShell(APP_PAGE);
    fakeBackend({ cmd: answer });

    await expect(shell.invoke("cmd")).resolves.toEqual(resolves);
  });

  it("resolves 200 octet-stream with the raw bytes", async () => {
    const shell = await loadShell(APP_PAGE);
    const bytes = new Uint8Array([0, 1, 254, 255]);
    fakeBackend({
      cmd: new Response(bytes, { headers: { "Content-Type": "application/octet-stream" } }),
    });

    const result = await shell.invoke<ArrayBuffer>("cmd");

    expect(result).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(result)]).toEqual([0, 1, 254, 255]);
  });

  it.each([
    {
      name: "a JSON string error, exactly as sent",
      answer: json("Command foo not allowed by ACL", 403),
      rejects: "Command foo not allowed by ACL",
    },
    {
      name: "a JSON object error",
      answer: json({ code: "E_BUSY", message: "task already running" }, 409),
      rejects: { code: "E_BUSY", message: "task already running" },
    },
    {
      name: "the text of a non-JSON error body",
      answer: new Response("upstream exploded", { status: 500, headers: { "Content-Type": "text/plain" } }),
      rejects: "upstream exploded",
    },
    {
      name: "the status for an empty error body",
      answer: new Response(null, { status: 502 }),
      rejects: "HTTP 502",
    },
    {
      name: "a message when a 200 JSON answer does not parse",
      answer: new Response("{truncated", { headers: { "Content-Type": "application/json" } }),
      rejects: expect.stringMatching(/JSON/),
    },
    {
      name: "the text of a network failure",
      answer: new TypeError("Failed to fetch"),
      rejects: "Failed to fetch",
    },
  ])("rejects with $name", async ({ answer, rejects }) => {
    const shell = await loadShell(APP_PAGE);
    fakeBackend({ cmd: answer });

    const reason: unknown = await shell.invoke("cmd").then(
      () => "resolved",
      (err: unknown) => err,
    );

    expect(reason).not.toBeInstanceOf(Error);
    expect(reason).toEqual(rejects);
  });
});

describe("events from the backend", () => {
  it("delivers an emitted event to the handlers of that name only, with their ids", async () => {
    const shell = await loadShell(APP_PAGE);
    const backend = fakeBackend();
    const first: ShellEvent<unknown>[] = [];
    const second: ShellEvent<unknown>[] = [];
    const other: ShellEvent<unknown>[] = [];

    await shell.listen("usage", (e) => first.push(e));
    await shell.listen("usage", (e) => second.push(e));
    await shell.listen("approval", (e) => other.push(e));
    const [firstId, secondId] = backend.commands("plugin:event|listen").map((c) => (c.body as { handler: number }).handler);

    window.__shellEmit("usage", { used: 7 });

    expect(first).toEqual([{ event: "usage", id: firstId, payload: { used: 7 } }]);
    expect(second).toEqual([{ event: "usage", id: secondId, payload: { used: 7 } }]);
    expect(firstId).not.toEqual(secondId);
    expect(other).toEqual([]);
    expect(backend.commands("plugin:event|listen").map((c) => c.body)).toEqual([
      { event: "usage", handler: firstId },
      { event: "usage", handler: secondId },
      { event: "approval", handler: expect.any(Number) },
    ]);
  });

  it("keeps delivering to the other handlers when one throws", async () => {
    const shell = await loadShell(APP_PAGE);
    fakeBackend();
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const received: unknown[] = [];

    await shell.listen("usage", () => {
      throw new Error("broken screen");
    });
    await shell.listen("usage", (e) => received.push(e.payload));

    expect(() => window.__shellEmit("usage", 1)).not.toThrow();
    expect(received).toEqual([1]);
    expect(consoleError).toHaveBeenCalledTimes(1);
  });

  it("drops the local handler and rejects with the backend's error when listen is refused", async () => {
    const shell = await loadShell(APP_PAGE);
    fakeBackend({ "plugin:event|listen": json("event secrets not allowed", 403) });
    const handler = vi.fn();

    await expect(shell.listen("secrets", handler)).rejects.toBe("event secrets not allowed");
    window.__shellEmit("secrets", "leak");

    expect(handler).not.toHaveBeenCalled();
  });

  it("stops delivery on unlisten and tells the backend exactly once", async () => {
    const shell = await loadShell(APP_PAGE);
    const backend = fakeBackend();
    const gone = vi.fn();
    const staying = vi.fn();

    const unlisten = await shell.listen("usage", gone);
    await shell.listen("usage", staying);
    const id = (backend.commands("plugin:event|listen")[0]!.body as { handler: number }).handler;
    await unlisten();
    await unlisten();
    window.__shellEmit("usage", 2);

    expect(gone).not.toHaveBeenCalled();
    expect(staying).toHaveBeenCalledTimes(1);
    expect(backend.commands("plugin:event|unlisten").map((c) => c.body)).toEqual([{ event: "usage", eventId: id }]);
  });

  it("unlistens locally even when the backend fails the unlisten call", async () => {
    const shell = await loadShell(APP_PAGE);
    fakeBackend({ "plugin:event|unlisten": new TypeError("Load failed") });
    const handler = vi.fn();

    const unlisten = await shell.listen("usage", handler);
    await expect(unlisten()).resolves.toBeUndefined();
    window.__shellEmit("usage", 3);

    expect(handler).not.toHaveBeenCalled();
  });

  it("lets a handler unlisten another during dispatch without skipping the rest", async () => {
    const shell = await loadShell(APP_PAGE);
    fakeBackend();
    const calls: string[] = [];
    let unlistenThird: () => Promise<void> = async () => {};

    await shell.listen("usage", () => {
      calls.push("first");
      void unlistenThird();
    });
    await shell.listen("usage", () => calls.push("second"));
    unlistenThird = await shell.listen("usage", () => calls.push("third"));

    window.__shellEmit("usage", null);
    window.__shellEmit("usage", null);

    expect(calls).toEqual(["first", "second", "third", "first", "second"]);
  });

  it("opens no event stream outside the test endpoint", async () => {
    const shell = await loadShell(APP_PAGE, TEST_ENDPOINT);
    fakeBackend();

    await shell.listen("usage", () => {});

    expect(FakeEventSource.instances).toEqual([]);
  });

  it("exposes the bridge on the window", async () => {
    await loadShell(APP_PAGE);
    fakeBackend({ ping: json("pong") });
    const handler = vi.fn();

    await expect(window.__wrenfoldShell.invoke("ping")).resolves.toBe("pong");
    await window.__wrenfoldShell.listen("usage", handler);
    window.__shellEmit("usage", 4);

    expect(handler).toHaveBeenCalledWith(expect.objectContaining({ event: "usage", payload: 4 }));
  });
});

describe("events through the test endpoint", () => {
  it("opens one event stream for the page's window and token at the first listen", async () => {
    const shell = await loadShell(TEST_PAGE, TEST_ENDPOINT);
    const backend = fakeBackend();

    await shell.invoke("get_usage");
    expect(FakeEventSource.instances).toHaveLength(0);
    await shell.listen("usage", () => {});
    await shell.listen("approval", () => {});

    expect(FakeEventSource.instances.map((s) => s.url)).toEqual([
      "http://127.0.0.1:4455/__events?token=tok%2Fen%201&window=main%20win",
    ]);
    expect(backend.commands("plugin:event|listen").map((c) => c.url)).toEqual([
      "http://127.0.0.1:4455/__ipc/plugin%3Aevent%7Clisten?window=main%20win",
      "http://127.0.0.1:4455/__ipc/plugin%3Aevent%7Clisten?window=main%20win",
    ]);
  });

  it("dispatches stream messages like emitted events and ignores malformed ones", async () => {
    const shell = await loadShell(TEST_PAGE, TEST_ENDPOINT);
    const backend = fakeBackend();
    const usage: ShellEvent<unknown>[] = [];
    const approval = vi.fn();

    await shell.listen("usage", (e) => usage.push(e));
    await shell.listen("approval", approval);
    const id = (backend.commands("plugin:event|listen")[0]!.body as { handler: number }).handler;
    const stream = FakeEventSource.instances[0]!;

    for (const malformed of ["not json", "42", "null", '"usage"', '{"payload":1}', '{"event":5,"payload":1}']) {
      stream.send(malformed);
    }
    stream.send(JSON.stringify({ event: "usage", payload: { used: 9 } }));

    expect(usage).toEqual([{ event: "usage", id, payload: { used: 9 } }]);
    expect(approval).not.toHaveBeenCalled();
  });
});

describe("channels", () => {
  it("delivers a channel's messages to its own handler only, until it is closed", async () => {
    const shell = await loadShell(APP_PAGE);
    const first = vi.fn();
    const second = vi.fn();
    const a = shell.openChannel(first);
    const b = shell.openChannel(second);

    window.__shellChannel(a, { state: "Pressed" });
    window.__shellChannel(999, { state: "lost" });
    shell.closeChannel(a);
    window.__shellChannel(a, { state: "Released" });
    window.__shellChannel(b, 7);

    expect(a).not.toBe(b);
    expect(first.mock.calls).toEqual([[{ state: "Pressed" }]]);
    expect(second.mock.calls).toEqual([[7]]);
  });

  it("keeps a channel open when its handler throws", async () => {
    const shell = await loadShell(APP_PAGE);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const id = shell.openChannel((message) => {
      seen.push(message);
      throw new Error("boom");
    });

    window.__shellChannel(id, 1);
    window.__shellChannel(id, 2);

    expect(seen).toEqual([1, 2]);
  });

  it("receives channel messages from the test endpoint's stream", async () => {
    const shell = await loadShell(TEST_PAGE, TEST_ENDPOINT);
    const got = vi.fn();
    const id = shell.openChannel(got);
    const stream = FakeEventSource.instances[0]!;

    stream.send(JSON.stringify({ channel: id, message: { shortcut: "Ctrl+K", state: "Released" } }));
    stream.send(JSON.stringify({ channel: "1", message: "ignored" }));

    expect(FakeEventSource.instances).toHaveLength(1);
    expect(got.mock.calls).toEqual([[{ shortcut: "Ctrl+K", state: "Released" }]]);
  });
});

describe("bytes payloads", () => {
  it.each([
    ["a typed array", () => new Uint8Array([1, 2, 3])],
    ["an ArrayBuffer", () => new Uint8Array([1, 2, 3]).buffer],
  ])("sends %s as raw bytes, not as JSON", async (_name, make) => {
    const shell = await loadShell(APP_PAGE);
    const backend = fakeBackend({ upload: json(null) });
    const payload = make();

    await shell.invoke("upload", payload);

    const [call] = backend.commands("upload");
    expect(call!.headers["Content-Type"]).toBe("application/octet-stream");
    expect(call!.body).toBe(payload);
  });
});
