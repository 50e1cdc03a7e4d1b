import { describe, expect, it } from "vitest";
import {
  checkCodexDesktopApprovalOrNull,
  checkCodexDesktopComposerCatalog,
  checkCodexDesktopComposerFiles,
  checkCodexDesktopConversationImageBytes,
  checkCodexDesktopConversationImageRequest,
  checkCodexDesktopFollowupResponse,
  checkCodexDesktopFollowupStatus,
  checkCodexDesktopProjectTasks,
  checkCodexDesktopProjects,
  checkCodexRunCapabilities,
  checkScreenshotCandidateScan,
  isAbsoluteLocalPath,
} from "./codexDesktopChecks";

type Fields = Record<string, unknown>;

const HEX = "0123456789abcdef".repeat(4);

function project(fields: Fields = {}): Fields {
  return {
    threadId: "thread-1",
    model: "gpt-5",
    reasoningEffort: "high",
    projectLabel: "wrenfold",
    state: "idle",
    askPrompt: null,
    latestUserRequest: "Fix the build",
    childAgentCount: 0,
    updatedAtUnixMs: 1_700_000_000_000,
    ...fields,
  };
}

function task(threadId: string, fields: Fields = {}): Fields {
  return {
    threadId,
    parentThreadId: "root",
    label: `Task ${threadId}`,
    state: "complete",
    askPrompt: null,
    canFollowUp: false,
    updatedAtUnixMs: 5,
    ...fields,
  };
}

const root = (fields: Fields = {}) => task("root", { canFollowUp: true, ...fields });
const image = (fields: Fields = {}) => ({ id: HEX, name: "shot.png", mimeType: "image/png", ...fields });

function approval(fields: Fields = {}): Fields {
  return { requestId: 7, threadId: "thread-1", turnId: "turn-1", itemId: "item-1", kind: "command", reason: null, ...fields };
}

function status(fields: Fields = {}): Fields {
  return { pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [], ...fields };
}

function model(fields: Fields = {}): Fields {
  return {
    id: "gpt-5",
    model: "gpt-5-model",
    displayName: "GPT-5",
    hidden: false,
    isDefault: true,
    defaultReasoningEffort: "medium",
    supportedReasoningEfforts: ["low", "medium", "high"],
    defaultServiceTier: null,
    serviceTiers: [{ id: "fast", name: "Fast", description: "" }],
    ...fields,
  };
}

const accessMode = (id: string, allowed = true) => ({ id, label: id, description: "", allowed });

function runControls(current: Fields = {}, fields: Fields = {}): Fields {
  return {
    models: [model(), model({ id: "mini", model: "mini-model", serviceTiers: [], supportedReasoningEfforts: ["low"] })],
    current: { modelId: "gpt-5", reasoningEffort: "high", serviceTier: "fast", accessMode: "ask", ...current },
    accessModes: [accessMode("inherit"), accessMode("ask"), accessMode("full-access", false)],
    ...fields,
  };
}

function scan(fields: Fields = {}): Fields {
  return {
    enabled: true,
    status: "ready",
    folderName: "Screenshots",
    candidates: [{ id: "c1", name: "one.png", path: "/home/me/one.png", createdAtUnixMs: 3 }],
    ...fields,
  };
}

const candidate = (path: string, id = path) => ({ id, name: "x.png", path, createdAtUnixMs: 0 });

const PROJECTS = "Invalid Codex Desktop project response";
const PROJECT_RELATIONS = "Invalid Codex Desktop project relationships";

describe("projects", () => {
  it.each([
    ["no projects", []],
    ["a project", [project()]],
    ["32 projects", Array.from({ length: 32 }, (_, index) => project({ threadId: `t${index}` }))],
    ["a running project with its active turn", [project({ state: "running", activeTurnId: "turn", activeTurnStartedAt: "2026-12-16T11:00:00Z" })]],
    ["a project asking for input with its turn", [project({ state: "requires_input", activeTurnId: "turn" })]],
    ["null model and effort, absent texts", [project({ model: null, reasoningEffort: null, latestUserRequest: undefined })]],
    ["an unusual effort and empty texts", [project({ reasoningEffort: "ultra", askPrompt: "", liveOutput: "", completionMessage: "" })]],
    ["the largest child count", [project({ childAgentCount: 4_294_967_295 })]],
    ["a 40-character timestamp", [project({ state: "running", activeTurnStartedAt: "2026-12-16T11:00:00.00000000000000+00:00" })]],
    ["texts at their bounds", [project({ askPrompt: "a".repeat(2000), liveOutput: "b".repeat(20000), projectLabel: "p".repeat(160), threadId: "t".repeat(128) })]],
  ])("accepts %s", (_name, reply) => {
    expect(checkCodexDesktopProjects(reply)).toBe(reply);
  });

  it.each([
    ["a record", { projects: [] }, PROJECTS],
    ["33 projects", Array.from({ length: 33 }, (_, index) => project({ threadId: `t${index}` })), PROJECTS],
    ["an idle project with an active turn", [project({ activeTurnId: "turn" })], PROJECTS],
    ["a complete project with a turn start", [project({ state: "complete", activeTurnStartedAt: "2026-12-16T11:00:00Z" })], PROJECTS],
    ["a turn start that is no date", [project({ state: "running", activeTurnStartedAt: "yesterday" })], PROJECTS],
    ["a 41-character timestamp", [project({ state: "running", activeTurnStartedAt: "2026-12-16T11:00:00.000000000000000+00:00" })], PROJECTS],
    ["a null active turn", [project({ state: "running", activeTurnId: null })], PROJECTS],
    ["a child count of 2^32", [project({ childAgentCount: 4_294_967_296 })], PROJECTS],
    ["a negative update time", [project({ updatedAtUnixMs: -1 })], PROJECTS],
    ["an empty model", [project({ model: "" })], PROJECTS],
    ["a 129-character thread id", [project({ threadId: "t".repeat(129) })], PROJECTS],
    ["a 161-character label", [project({ projectLabel: "p".repeat(161) })], PROJECTS],
    ["a missing ask prompt", [project({ askPrompt: undefined })], PROJECTS],
    ["a 2,001-character prompt", [project({ askPrompt: "a".repeat(2001) })], PROJECTS],
    ["a 20,001-character output", [project({ liveOutput: "a".repeat(20001) })], PROJECTS],
    ["a null completion", [project({ completionMessage: null })], PROJECTS],
    ["an unknown state", [project({ state: "running_late" })], PROJECTS],
    ["two projects of one thread", [project(), project({ projectLabel: "other" })], PROJECT_RELATIONS],
  ])("refuses %s", (_name, reply, message) => {
    expect(() => checkCodexDesktopProjects(reply)).toThrow(new Error(message));
  });
});

const TASKS = "Invalid Codex Desktop project task response";
const TASK_RELATIONS = "Invalid Codex Desktop project task relationships";

describe("project tasks", () => {
  const conversation = [
    { role: "user", text: "Look", images: [image()] },
    { role: "assistant", text: "", images: [image({ mimeType: "image/webp" })] },
    { role: "assistant", text: "Done" },
  ];

  it.each([
    ["the root alone", [root()]],
    ["the root with its conversation and children", [root({ conversation, conversationTruncated: true }), task("child"), task("grandchild", { parentThreadId: "child" })]],
    ["65 tasks", [root(), ...Array.from({ length: 64 }, (_, index) => task(`c${index}`))]],
    ["a conversation of 64 messages", [root({ conversation: Array.from({ length: 64 }, () => ({ role: "user", text: "x" })) })]],
    ["16 images and 64,000 characters in all", [root({ conversation: [{ role: "user", text: "a".repeat(20000), images: Array.from({ length: 16 }, () => image()) }, { role: "assistant", text: "b".repeat(20000) }, { role: "user", text: "c".repeat(20000) }, { role: "user", text: "d".repeat(4000) }] })]],
  ])("accepts %s", (_name, reply) => {
    expect(checkCodexDesktopProjectTasks(reply, "root")).toBe(reply);
  });

  it.each([
    ["66 tasks", [root(), ...Array.from({ length: 65 }, (_, index) => task(`c${index}`))], TASKS],
    ["a missing label", [root({ label: undefined })], TASKS],
    ["a 2,001-character label", [root({ label: "l".repeat(2001) })], TASKS],
    ["a message with empty text and no image", [root({ conversation: [{ role: "user", text: "" }] })], TASKS],
    ["a message with an empty image list", [root({ conversation: [{ role: "user", text: "x", images: [] }] })], TASKS],
    ["a message with an extra key id", [root({ conversation: [{ role: "user", text: "x", id: "m1" }] })], TASKS],
    ["a message of an unknown role", [root({ conversation: [{ role: "system", text: "x" }] })], TASKS],
    ["65 messages", [root({ conversation: Array.from({ length: 65 }, () => ({ role: "user", text: "x" })) })], TASKS],
    ["17 images over several messages", [root({ conversation: [{ role: "user", text: "", images: Array.from({ length: 9 }, () => image()) }, { role: "user", text: "", images: Array.from({ length: 8 }, () => image()) }] })], TASKS],
    ["64,001 characters in all", [root({ conversation: [{ role: "user", text: "a".repeat(20000) }, { role: "user", text: "b".repeat(20000) }, { role: "user", text: "c".repeat(20000) }, { role: "user", text: "d".repeat(4001) }] })], TASKS],
    ["an image with an extra key", [root({ conversation: [{ role: "user", text: "", images: [image({ url: "x" })] }] })], TASKS],
    ["an image of upper-case hex id", [root({ conversation: [{ role: "user", text: "", images: [image({ id: HEX.toUpperCase() })] }] })], TASKS],
    ["an image of another type", [root({ conversation: [{ role: "user", text: "", images: [image({ mimeType: "image/bmp" })] }] })], TASKS],
    ["a truncation flag that is not boolean", [root({ conversationTruncated: "yes" })], TASKS],
    ["no root task", [task("child")], TASK_RELATIONS],
    ["an empty list", [], TASK_RELATIONS],
    ["a root whose follow-up is refused", [root({ canFollowUp: false })], TASK_RELATIONS],
    ["a root with another parent", [root({ parentThreadId: "elsewhere" })], TASK_RELATIONS],
    ["a child that accepts a follow-up", [root(), task("child", { canFollowUp: true })], TASK_RELATIONS],
    ["a child with a conversation", [root(), task("child", { conversation: [{ role: "user", text: "x" }] })], TASK_RELATIONS],
    ["a child with a truncation flag", [root(), task("child", { conversationTruncated: false })], TASK_RELATIONS],
    ["two tasks of one thread", [root(), task("child"), task("child")], TASK_RELATIONS],
  ])("refuses %s", (_name, reply, message) => {
    expect(() => checkCodexDesktopProjectTasks(reply, "root")).toThrow(new Error(message));
  });
});

describe("conversation images", () => {
  it.each([
    ["root", HEX],
    ["r".repeat(128), HEX],
  ])("accepts the request for %s", (rootThreadId, imageId) => {
    expect(() => checkCodexDesktopConversationImageRequest(rootThreadId, imageId)).not.toThrow();
  });

  it.each([
    ["", HEX],
    ["r".repeat(129), HEX],
    ["root", HEX.toUpperCase()],
    ["root", HEX.slice(1)],
    ["root", `${HEX}0`],
    [7, HEX],
  ])("refuses the request for %j, %j", (rootThreadId, imageId) => {
    expect(() => checkCodexDesktopConversationImageRequest(rootThreadId, imageId)).toThrow(
      new Error("Invalid Codex Desktop conversation image request"),
    );
  });

  it("uses a buffer as it is", () => {
    const buffer = new Uint8Array([1, 2, 3]).buffer;
    expect(checkCodexDesktopConversationImageBytes(buffer)).toBe(buffer);
  });

  it.each([
    ["a list", [0, 255]],
    ["a byte view", new Uint8Array([9, 0, 255, 1]).subarray(1, 3)],
    ["a data view", new DataView(new Uint8Array([9, 0, 255, 1]).buffer, 1, 2)],
  ])("copies %s into a new buffer", (_name, reply) => {
    const bytes = checkCodexDesktopConversationImageBytes(reply);
    expect(bytes).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(bytes)]).toEqual([0, 255]);
  });

  it("accepts 20 MiB and refuses one byte more", () => {
    expect(checkCodexDesktopConversationImageBytes(new ArrayBuffer(20_971_520)).byteLength).toBe(20_971_520);
    expect(() => checkCodexDesktopConversationImageBytes(new ArrayBuffer(20_971_521))).toThrow(
      "Invalid Codex Desktop conversation image response",
    );
  });

  it.each([
    ["[256]", [256]],
    ["[]", []],
    ["[-1]", [-1]],
    ["[1.5]", [1.5]],
    ["['1']", ["1"]],
    ["an empty buffer", new ArrayBuffer(0)],
    ["an empty view", new Uint8Array(0)],
    ["a text", "abc"],
    ["null", null],
  ])("refuses %s", (_name, reply) => {
    expect(() => checkCodexDesktopConversationImageBytes(reply)).toThrow(
      new Error("Invalid Codex Desktop conversation image response"),
    );
  });
});

describe("absolute local paths", () => {
  it.each([
    ["/", true],
    ["/home/me/shot.png", true],
    ["C:\\Users\\me\\shot.png", true],
    ["c:/Users/me/shot.png", true],
    ["C:\\", true],
    ["\\\\server\\share", true],
    ["//server/share/shot.png", true],
    ["\\\\?\\C:\\shot.png", true],
    ["\\\\?\\UNC\\server\\share\\shot.png", true],
    ["\\\\?\\unc\\server\\share", true],
    ["", false],
    ["shot.png", false],
    ["./shot.png", false],
    ["C:shot.png", false],
    ["1:\\shot.png", false],
    ["\\shot.png", false],
    ["\\\\.\\pipe\\name", false],
    // A leading slash reads as a POSIX path before any Windows form is considered.
    ["//./COM1", true],
    ["\\\\server", false],
    ["\\\\server\\", false],
    ["\\\\\\share", false],
    ["\\\\?\\UNC\\server", false],
    ["\\\\?\\UNC\\\\share", false],
    ["\\\\?\\relative\\path", false],
    ["/home/me/\0.png", false],
    [`/${"a".repeat(4095)}`, true],
    [`/${"a".repeat(4096)}`, false],
  ])("%j is absolute: %s", (path, expected) => {
    expect(isAbsoluteLocalPath(path)).toBe(expected);
  });
});

describe("screenshot scans", () => {
  it.each([
    ["a ready folder", scan()],
    ["a disabled scan", scan({ enabled: false, status: "unavailable", folderName: null, candidates: [] })],
    ["a drive path with forward slashes", scan({ candidates: [candidate("C:/Users/me/shot.png")] })],
    ["six candidates", scan({ status: "permission_required", candidates: Array.from({ length: 6 }, (_, index) => candidate(`/s/${index}.png`)) })],
  ])("accepts %s", (_name, reply) => {
    expect(checkScreenshotCandidateScan(reply)).toBe(reply);
  });

  it.each([
    ["enabled without a folder name", scan({ folderName: null })],
    ["disabled with a folder name", scan({ enabled: false })],
    ["an empty folder name", scan({ folderName: "" })],
    ["an unknown status", scan({ status: "denied" })],
    ["a relative path", scan({ candidates: [candidate("shots/one.png")] })],
    ["a device path", scan({ candidates: [candidate("\\\\.\\C:\\one.png")] })],
    ["two candidates of one path", scan({ candidates: [candidate("/a.png", "1"), candidate("/a.png", "2")] })],
    ["seven candidates", scan({ candidates: Array.from({ length: 7 }, (_, index) => candidate(`/s/${index}.png`)) })],
    ["a candidate with a 129-character id", scan({ candidates: [candidate("/a.png", "i".repeat(129))] })],
    ["a list", []],
  ])("refuses %s", (_name, reply) => {
    expect(() => checkScreenshotCandidateScan(reply)).toThrow(new Error("Invalid screenshot candidate response"));
  });
});

describe("follow-up receipts", () => {
  it.each([
    [{ threadId: "t", turnId: "u" }, true],
    [{ threadId: "t".repeat(128), turnId: "u", extra: 1 }, true],
    [{ threadId: "t".repeat(129), turnId: "u" }, false],
    [{ threadId: "t", turnId: "" }, false],
    [{ threadId: "t" }, false],
    [null, false],
  ])("%j passes: %s", (reply, passes) => {
    if (passes) {
      expect(checkCodexDesktopFollowupResponse(reply)).toBe(reply);
    } else {
      expect(() => checkCodexDesktopFollowupResponse(reply)).toThrow(new Error("Invalid Codex Desktop follow-up response"));
    }
  });
});

const CATALOG = "Invalid Codex Desktop composer catalog response";
const skill = (name: string, fields: Fields = {}) => ({ name, description: "", scope: "repo", ...fields });
const agentOf = (name: string, fields: Fields = {}) => ({ name, description: "Helps", scope: "user", ...fields });

describe("composer catalogs", () => {
  it.each([
    ["empty lists", { skills: [], agents: [] }],
    ["skills and agents", { skills: [skill("lint", { scope: "admin", description: "d".repeat(4000) }), skill("Lint")], agents: [agentOf("Re-view_2"), agentOf("a".repeat(64))] }],
    ["1,024 skills and 128 agents", { skills: Array.from({ length: 1024 }, (_, index) => skill(`s${index}`)), agents: Array.from({ length: 128 }, (_, index) => agentOf(`a${index}`)) }],
  ])("accepts %s", (_name, reply) => {
    expect(checkCodexDesktopComposerCatalog(reply)).toBe(reply);
  });

  it.each([
    ["an extra top-level key", { skills: [], agents: [], files: [] }, CATALOG],
    ["no agents", { skills: [] }, CATALOG],
    ["an agent name with a blank", { skills: [], agents: [agentOf("code reviewer")] }, CATALOG],
    ["a 65-character agent name", { skills: [], agents: [agentOf("a".repeat(65))] }, CATALOG],
    ["an agent of system scope", { skills: [], agents: [agentOf("a", { scope: "system" })] }, CATALOG],
    ["a 1,001-character agent description", { skills: [], agents: [agentOf("a", { description: "d".repeat(1001) })] }, CATALOG],
    ["a skill with an extra key", { skills: [skill("s", { path: "/s" })], agents: [] }, CATALOG],
    ["a skill of unknown scope", { skills: [skill("s", { scope: "team" })], agents: [] }, CATALOG],
    ["a 513-character skill name", { skills: [skill("s".repeat(513))], agents: [] }, CATALOG],
    ["1,025 skills", { skills: Array.from({ length: 1025 }, (_, index) => skill(`s${index}`)), agents: [] }, CATALOG],
    ["129 agents", { skills: [], agents: Array.from({ length: 129 }, (_, index) => agentOf(`a${index}`)) }, CATALOG],
    ["two skills of one name", { skills: [skill("s"), skill("s", { scope: "user" })], agents: [] }, "Invalid Codex Desktop composer skill relationships"],
    ["two agents of one name", { skills: [], agents: [agentOf("a"), agentOf("a", { scope: "repo" })] }, "Invalid Codex Desktop composer agent relationships"],
  ])("refuses %s", (_name, reply, message) => {
    expect(() => checkCodexDesktopComposerCatalog(reply)).toThrow(new Error(message));
  });
});

describe("composer files", () => {
  const file = (path: string) => ({ name: path.split("/").pop(), path });

  it("returns the list of files", () => {
    const files = Array.from({ length: 50 }, (_, index) => file(`src/f${index}.ts`));
    expect(checkCodexDesktopComposerFiles({ files, query: "f" })).toBe(files);
  });

  it.each([
    ["51 files", { files: Array.from({ length: 51 }, (_, index) => file(`f${index}`)) }, "Invalid Codex Desktop composer files response"],
    ["a file with an extra key", { files: [{ ...file("a"), size: 1 }] }, "Invalid Codex Desktop composer files response"],
    ["a 4,097-character path", { files: [file("p".repeat(4097))] }, "Invalid Codex Desktop composer files response"],
    ["a bare list", [file("a")], "Invalid Codex Desktop composer files response"],
    ["two files of one path", { files: [file("a/b"), { name: "other", path: "a/b" }] }, "Invalid Codex Desktop composer file relationships"],
  ])("refuses %s", (_name, reply, message) => {
    expect(() => checkCodexDesktopComposerFiles(reply)).toThrow(new Error(message));
  });
});

const STATUS = "Invalid Codex Desktop follow-up status";

describe("follow-up status", () => {
  it.each([
    ["nothing pending", status()],
    ["request ids 7 and \"7\"", status({ pendingApprovals: [approval(), approval({ requestId: "7", external: true, reason: "Why" })] })],
    ["request id 0", status({ pendingApprovals: [approval({ requestId: 0, kind: "permissions" })] })],
    ["32 active threads and 64 unknown deliveries", status({ activeThreadIds: Array.from({ length: 32 }, (_, index) => `a${index}`), unknownDeliveryThreadIds: Array.from({ length: 64 }, (_, index) => `u${index}`) })],
  ])("accepts %s", (_name, reply) => {
    expect(checkCodexDesktopFollowupStatus(reply)).toBe(reply);
  });

  it.each([
    ["a repeated active thread", status({ activeThreadIds: ["a", "a"] }), STATUS],
    ["a repeated unknown delivery", status({ unknownDeliveryThreadIds: ["u", "u"] }), STATUS],
    ["33 active threads", status({ activeThreadIds: Array.from({ length: 33 }, (_, index) => `a${index}`) }), STATUS],
    ["65 approvals", status({ pendingApprovals: Array.from({ length: 65 }, (_, index) => approval({ requestId: index })) }), STATUS],
    ["an empty active thread id", status({ activeThreadIds: [""] }), STATUS],
    ["a negative request id", status({ pendingApprovals: [approval({ requestId: -1 })] }), STATUS],
    ["a fractional request id", status({ pendingApprovals: [approval({ requestId: 1.5 })] }), STATUS],
    ["an external flag that is not boolean", status({ pendingApprovals: [approval({ external: 1 })] }), STATUS],
    ["a 2,001-character reason", status({ pendingApprovals: [approval({ reason: "r".repeat(2001) })] }), STATUS],
    ["a missing list", { pendingApprovals: [], activeThreadIds: [] }, STATUS],
    ["request ids 7 and 7", status({ pendingApprovals: [approval(), approval({ threadId: "other" })] }), "Invalid Codex Desktop follow-up relationships"],
  ])("refuses %s", (_name, reply, message) => {
    expect(() => checkCodexDesktopFollowupStatus(reply)).toThrow(new Error(message));
  });
});

describe("approval or null", () => {
  it("passes null as null and an approval as it is", () => {
    expect(checkCodexDesktopApprovalOrNull(null)).toBeNull();
    const found = approval({ reason: "", external: false });
    expect(checkCodexDesktopApprovalOrNull(found)).toBe(found);
  });

  it.each([undefined, [], approval({ kind: "network" }), approval({ itemId: "" }), approval({ reason: undefined })])(
    "refuses %j",
    (reply) => {
      expect(() => checkCodexDesktopApprovalOrNull(reply)).toThrow(new Error("Invalid Codex Desktop approval response"));
    },
  );
});

const RUN = "Invalid Codex run controls response";

describe("run capabilities", () => {
  it("returns the checked models, the current settings reduced to four fields and the access modes", () => {
    const reply = runControls({ extra: "dropped" });
    const checked = checkCodexRunCapabilities(reply);
    expect(checked.current).toEqual({ modelId: "gpt-5", reasoningEffort: "high", serviceTier: "fast", accessMode: "ask" });
    expect(checked.models).toBe(reply.models);
    expect(checked.accessModes).toBe(reply.accessModes);
  });

  it.each([
    ["no model chosen", { modelId: null, reasoningEffort: null, serviceTier: null }, {}],
    ["a model named by its model field", { modelId: "mini-model", reasoningEffort: "low", serviceTier: null }, {}],
    ["inherited access", { accessMode: "inherit" }, {}],
    ["one access mode", { accessMode: "ask" }, { accessModes: [accessMode("ask")] }],
  ])("accepts %s", (_name, current, fields) => {
    expect(() => checkCodexRunCapabilities(runControls(current, fields))).not.toThrow();
  });

  it.each([
    ["current full access that is not allowed", { accessMode: "full-access" }, {}, RUN],
    ["an access mode that is not offered", { accessMode: "inherit" }, { accessModes: [accessMode("ask")] }, RUN],
    ["fast with a model without a fast tier", { modelId: "mini" , reasoningEffort: "low" }, {}, RUN],
    ["fast without a model", { modelId: null, reasoningEffort: null }, {}, RUN],
    ["an effort the model does not support", { reasoningEffort: "ultra" }, {}, RUN],
    ["an effort without a model", { modelId: null, serviceTier: null }, {}, RUN],
    ["an unknown model", { modelId: "gpt-9" }, {}, RUN],
    ["two access modes of one id", {}, { accessModes: [accessMode("ask"), accessMode("ask")] }, RUN],
    ["no access modes", {}, { accessModes: [] }, RUN],
    ["four access modes", {}, { accessModes: [accessMode("ask"), accessMode("inherit"), accessMode("full-access"), accessMode("ask")] }, RUN],
    ["an access mode without label", {}, { accessModes: [{ ...accessMode("ask"), label: "" }] }, RUN],
    ["an empty model id", { modelId: "" }, {}, RUN],
    ["another service tier", { serviceTier: "flex" }, {}, RUN],
    ["an unknown access mode", { accessMode: "sandbox" }, {}, RUN],
    ["models that are no list", {}, { models: {} }, RUN],
    ["an invalid model", {}, { models: [model({ displayName: "" })] }, "Invalid managed Codex model response"],
    ["a model with an invalid tier", {}, { models: [model({ serviceTiers: [{ id: "fast", name: "" , description: "" }] })] }, "Invalid managed Codex model response"],
  ])("refuses %s", (_name, current, fields, message) => {
    expect(() => checkCodexRunCapabilities(runControls(current, fields))).toThrow(new Error(message));
  });
});
