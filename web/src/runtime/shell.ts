// The page's only line to the native backend.
//
// Commands are POSTed to /__ipc/<command> on the custom scheme the backend
// serves the page from. Events come back one of two ways: the backend
// evaluates window.__shellEmit(name, payload) in the page, or, when the page
// is driven through the backend's loopback test server, as server-sent events.
//
// Rejections carry the backend's error value as it was sent (a string or a
// JSON object), never wrapped in an Error, because callers compare the
// backend's strings exactly.
import { COMMANDS, sendCommand } from "./commands";

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

export interface ShellBridge {
  invoke<T>(cmd: string, args?: InvokeArgs): Promise<T>;
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  openChannel<T>(onMessage: (message: T) => void): number;
  closeChannel(id: number): void;
}

declare global {
  interface Window {
    __shellEmit: (name: string, payload: unknown) => void;
    __shellChannel: (id: number, message: unknown) => void;
    __wrenfoldShell: ShellBridge;
  }
  // Injected by the end-to-end tests' init script; unset in the real app.
  var __WRENFOLD_TEST_ENDPOINT__: unknown;
}

// WebKit may report an opaque "null" origin for a custom scheme, so the
// scheme origin the backend serves is spelled out instead of read back.
const APP_ORIGIN = "app://localhost";

interface TestEndpoint {
  origin: string;
  token: string;
  window: string;
}

function testEndpoint(): TestEndpoint | null {
  const injected: unknown = globalThis.__WRENFOLD_TEST_ENDPOINT__;
  // The loopback test server only speaks plain http; anywhere else an
  // injected endpoint must not divert the page's traffic.
  if (globalThis.location?.protocol !== "http:") {
    return null;
  }
  if (typeof injected !== "object" || injected === null) {
    return null;
  }
  const { token, window: windowLabel } = injected as Record<string, unknown>;
  if (typeof token !== "string" || typeof windowLabel !== "string") {
    return null;
  }
  return { origin: globalThis.location.origin, token, window: windowLabel };
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function mediaType(response: Response): string {
  const header = response.headers.get("content-type") ?? "";
  return header.split(";")[0]!.trim().toLowerCase();
}

async function decodeAnswer(response: Response): Promise<unknown> {
  if (response.status === 200) {
    switch (mediaType(response)) {
      case "application/json":
        return JSON.parse(await response.text());
      case "application/octet-stream":
        return response.arrayBuffer();
      default:
        return response.text();
    }
  }
  const text = await response.text();
  if (text === "") {
    throw `HTTP ${response.status}`;
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw text;
  }
  throw value;
}

// A command's arguments: an object of named values, or raw bytes (which no
// JSON argument can be read from).
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

function isBytes(args: InvokeArgs | undefined): args is ArrayBuffer | ArrayBufferView {
  return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
}

export async function invoke<T>(cmd: string, args?: InvokeArgs): Promise<T> {
  const endpoint = testEndpoint();
  const name = encodeURIComponent(cmd);
  const bytes = isBytes(args);
  const headers: Record<string, string> = { "Content-Type": bytes ? "application/octet-stream" : "application/json" };
  let url: string;
  if (endpoint) {
    url = `${endpoint.origin}/__ipc/${name}?window=${encodeURIComponent(endpoint.window)}`;
    headers["X-Ipc-Token"] = endpoint.token;
  } else {
    url = `${APP_ORIGIN}/__ipc/${name}`;
  }

  let response: Response;
  try {
    const body = bytes ? (args as BodyInit) : JSON.stringify(args ?? {});
    response = await fetch(url, { method: "POST", headers, body });
  } catch (err) {
    throw errorText(err);
  }
  try {
    return (await decodeAnswer(response)) as T;
  } catch (err) {
    // A body that failed to read or parse surfaces as an Error; the backend's
    // own error values pass through untouched.
    throw err instanceof Error ? err.message : err;
  }
}

const handlers = new Map<string, Map<number, EventHandler<unknown>>>();
let nextHandlerId = 1;
let eventSource: EventSource | null = null;

function dispatch(name: string, payload: unknown): void {
  const registered = handlers.get(name);
  if (!registered) {
    return;
  }
  // A snapshot, so a handler that unlistens (or listens) mid-dispatch does
  // not change who receives this event.
  for (const [id, handler] of [...registered]) {
    try {
      handler({ event: name, id, payload });
    } catch (err) {
      console.error(`handler for event "${name}" failed:`, err);
    }
  }
}

function openTestEventStream(endpoint: TestEndpoint): void {
  if (eventSource) {
    return;
  }
  const query = `token=${encodeURIComponent(endpoint.token)}&window=${encodeURIComponent(endpoint.window)}`;
  eventSource = new EventSource(`${endpoint.origin}/__events?${query}`);
  eventSource.addEventListener("message", (message: MessageEvent) => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(String(message.data));
    } catch {
      return;
    }
    if (typeof parsed !== "object" || parsed === null) {
      return;
    }
    const { event, payload, channel, message: channelMessage } = parsed as Record<string, unknown>;
    if (typeof channel === "number") {
      deliverToChannel(channel, channelMessage);
      return;
    }
    if (typeof event !== "string") {
      return;
    }
    dispatch(event, payload);
  });
}

function removeHandler(event: string, id: number): boolean {
  const registered = handlers.get(event);
  if (!registered?.delete(id)) {
    return false;
  }
  if (registered.size === 0) {
    handlers.delete(event);
  }
  return true;
}

export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const id = nextHandlerId++;
  let registered = handlers.get(event);
  if (!registered) {
    registered = new Map();
    handlers.set(event, registered);
  }
  // Registered before the backend is asked, so an event pushed right after
  // the backend accepts is not lost.
  registered.set(id, handler as EventHandler<unknown>);

  const endpoint = testEndpoint();
  if (endpoint) {
    openTestEventStream(endpoint);
  }

  try {
    await sendCommand(invoke, COMMANDS.listenEvent, { event, handler: id });
  } catch (err) {
    removeHandler(event, id);
    throw err;
  }

  return async () => {
    if (!removeHandler(event, id)) {
      return;
    }
    try {
      await sendCommand(invoke, COMMANDS.unlistenEvent, { event, eventId: id });
    } catch {
      // The handler is already gone locally; a backend that still pushes
      // this event to the page reaches nobody.
    }
  };
}

// Channels carry a stream of messages that answers one call, such as the
// presses of a registered global shortcut. The page passes a channel's id as
// a command argument; the backend sends to it by id.
const channels = new Map<number, (message: unknown) => void>();
let nextChannelId = 1;

function deliverToChannel(id: number, message: unknown): void {
  const onMessage = channels.get(id);
  if (!onMessage) {
    return;
  }
  try {
    onMessage(message);
  } catch (err) {
    console.error(`handler for channel ${id} failed:`, err);
  }
}

export function openChannel<T>(onMessage: (message: T) => void): number {
  const id = nextChannelId++;
  channels.set(id, onMessage as (message: unknown) => void);
  const endpoint = testEndpoint();
  if (endpoint) {
    openTestEventStream(endpoint);
  }
  return id;
}

export function closeChannel(id: number): void {
  channels.delete(id);
}

window.__shellEmit = dispatch;
window.__shellChannel = deliverToChannel;
window.__wrenfoldShell = { invoke, listen, openChannel, closeChannel };
