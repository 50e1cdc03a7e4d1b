// The real Codex program (the `peer` tests' install in the build folder) as an app-server child
// speaking newline-delimited JSON, for tests that need Codex itself to write its Codex home.
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { binary, waitFor } from "./app.mjs";

const prefix = join(dirname(binary), "peer-codex");
export const peerCodex = join(prefix, "node_modules", "@openai", "codex-linux-x64", "vendor", "x86_64-unknown-linux-musl", "bin", "codex");

// The `peer` tests install it first; a run of the end-to-end tests alone installs it the same way.
export function installPeerCodex() {
  if (existsSync(peerCodex)) return;
  const installed = spawnSync(
    "npm",
    ["install", "--no-audit", "--no-fund", "--loglevel=error", "--prefix", prefix, "@openai/codex@0.144.6"],
    { encoding: "utf8", timeout: 300_000 },
  );
  if (installed.status !== 0 || !existsSync(peerCodex)) throw new Error(`installing the Codex program failed: ${installed.stderr}`);
}

export class CodexAppServer {
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.notifications = [];
    this.stderr = "";
    child.stderr.on("data", (chunk) => (this.stderr += chunk));
    createInterface({ input: child.stdout }).on("line", (line) => this.#receive(line));
    child.on("exit", () => {
      for (const { reject } of this.pending.values()) reject(new Error(`Codex ended: ${this.stderr}`));
      this.pending.clear();
    });
  }

  // Starts `codex app-server` on `codexHome` and shakes hands. `env` is the test HOME's.
  static async start({ codexHome, env, tmpdir }) {
    const child = spawn(peerCodex, ["app-server"], {
      env: { PATH: process.env.PATH, ...env, CODEX_HOME: codexHome, TMPDIR: tmpdir },
      stdio: ["pipe", "pipe", "pipe"],
    });
    const server = new CodexAppServer(child);
    await server.request("initialize", {
      clientInfo: { name: "wrenfold-e2e", title: "Wrenfold end-to-end", version: "0.1.0" },
      capabilities: { experimentalApi: true },
    });
    server.#send({ method: "initialized" });
    return server;
  }

  request(method, params) {
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.#send({ id, method, params });
    return answer;
  }

  // The first notification of `method` that `accept` takes, waited for.
  notification(method, accept = () => true, timeoutMs = 60_000) {
    return waitFor(`Codex's ${method}`, () => this.notifications.find((n) => n.method === method && accept(n.params)), timeoutMs);
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    this.child.kill("SIGTERM");
    await exited;
    clearTimeout(timer);
  }

  #send(message) {
    this.child.stdin.write(JSON.stringify(message) + "\n");
  }

  #receive(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.method === undefined && this.pending.has(message.id)) {
      const { resolve, reject } = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (message.error) reject(new Error(`${JSON.stringify(message.error)}`));
      else resolve(message.result);
    } else if (message.method !== undefined && message.id !== undefined) {
      // A request of the server: the test's configuration asks for nothing, so none is expected.
      this.#send({ id: message.id, error: { code: -32601, message: "not answered by the test" } });
    } else if (message.method !== undefined) {
      this.notifications.push(message);
    }
  }
}
