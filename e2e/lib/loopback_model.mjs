// A stand-in for the model service the real Codex program talks to: an HTTP server on 127.0.0.1
// at a port the kernel picks, answering "POST <base>/responses" with the server-sent events of the
// Responses API, one assistant message a request. A reply can be held: the model then sends only
// "response.created" and keeps the stream open until the test lets it finish, so a turn stays
// running for as long as the test looks at it. For signed-in homes it also stands in for the
// ChatGPT backend's usage read ("GET /backend-api/wham/usage"). Anything else is answered 404.
import { createServer } from "node:http";

const USAGE_PATH = "/backend-api/wham/usage";
// Every signed-in account's usage: its 5-hour window 42 % used, its weekly one 7 %.
export const loopbackUsedPercent = { fiveHour: 42, weekly: 7 };

function usageAnswer() {
  const now = Math.floor(Date.now() / 1000);
  const window = (usedPercent, seconds, resetAfter) => ({
    used_percent: usedPercent,
    limit_window_seconds: seconds,
    reset_after_seconds: resetAfter,
    reset_at: now + resetAfter,
  });
  return {
    plan_type: "plus",
    rate_limit: {
      allowed: true,
      limit_reached: false,
      primary_window: window(loopbackUsedPercent.fiveHour, 5 * 3600, 3600),
      secondary_window: window(loopbackUsedPercent.weekly, 7 * 86_400, 3 * 86_400),
    },
    credits: null,
  };
}

export class LoopbackModel {
  constructor(answer) {
    this.answer = answer;
    this.server = null;
    this.requests = [];
    // Replies wait while this is a promise; `release` settles it.
    this.gate = null;
    this.openGate = null;
  }

  // `answer` is the text of every assistant message.
  static async start({ answer = "Done." } = {}) {
    const model = new LoopbackModel(answer);
    model.server = createServer((request, response) => model.#answer(request, response));
    await new Promise((resolve, reject) => {
      model.server.once("error", reject);
      model.server.listen(0, "127.0.0.1", resolve);
    });
    return model;
  }

  get port() {
    return this.server.address().port;
  }

  // A "config.toml" whose default model provider is this server, with retries off so that a broken
  // exchange fails at once, and nothing else of Codex reaching the network. `signedIn` is for a
  // home signed in to ChatGPT: Codex then reads "auth.json" (never a keyring), asks this server for
  // the usage, and reports the account only because the provider is marked as needing the sign-in.
  config({ signedIn = false } = {}) {
    return [
      ...(signedIn ? [`chatgpt_base_url = "http://127.0.0.1:${this.port}/backend-api/"`, 'cli_auth_credentials_store = "file"'] : []),
      'model = "mock-model"',
      'model_provider = "mock"',
      'approval_policy = "never"',
      'sandbox_mode = "read-only"',
      "",
      "[model_providers.mock]",
      'name = "mock"',
      `base_url = "http://127.0.0.1:${this.port}/v1"`,
      'wire_api = "responses"',
      "request_max_retries = 0",
      "stream_max_retries = 0",
      ...(signedIn ? ["requires_openai_auth = true"] : []),
      "",
      "[features]",
      "plugins = false",
      "remote_plugin = false",
      "apps = false",
      "enable_request_compression = false",
      "",
    ].join("\n");
  }

  // Replies from now on wait until `release`.
  hold() {
    this.gate = new Promise((resolve) => (this.openGate = resolve));
  }

  release() {
    this.openGate?.();
    this.gate = null;
  }

  // The turn requests received so far.
  turns() {
    return this.requests.filter((request) => request.method === "POST" && request.url.endsWith("/responses"));
  }

  close() {
    this.release();
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  #answer(request, response) {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      this.requests.push({ method: request.method, url: request.url, body: Buffer.concat(chunks).toString("utf8") });
      if (request.method === "GET" && request.url.split("?")[0] === USAGE_PATH) {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify(usageAnswer()));
        return;
      }
      if (request.method !== "POST" || !request.url.endsWith("/responses")) {
        response.writeHead(404, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ error: { message: "not served by the loopback model", type: "invalid_request_error" } }));
        return;
      }
      const number = this.turns().length;
      const event = (body) => `event: ${body.type}\ndata: ${JSON.stringify(body)}\n\n`;
      response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      response.write(event({ type: "response.created", response: { id: `resp_${number}` } }));
      await this.gate;
      const usage = { input_tokens: 0, input_tokens_details: null, output_tokens: 0, output_tokens_details: null, total_tokens: 0 };
      response.write(
        event({
          type: "response.output_item.done",
          output_index: 0,
          item: { type: "message", role: "assistant", id: `msg_${number}`, content: [{ type: "output_text", text: this.answer }] },
        }),
      );
      response.end(event({ type: "response.completed", response: { id: `resp_${number}`, usage } }));
    });
  }
}
