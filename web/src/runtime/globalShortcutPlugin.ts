// The shell's global-shortcut plugin: a list of accelerators registered with one handler, which
// receives every press and release of any of them through a channel. A register call registers the
// whole list or fails; nothing of it stays registered then.
import { COMMANDS, sendCommand } from "./commands";
import { isInsideDesktopShell } from "./desktopRuntime";
import { isRecord } from "./predicates";
import { closeChannel, invoke, openChannel } from "./shell";

export type GlobalShortcutState = "Pressed" | "Released";

export interface GlobalShortcutEvent {
  // The accelerator as it was registered.
  shortcut: string;
  state: GlobalShortcutState;
}

export interface GlobalShortcutPlugin {
  // False outside the desktop shell, where nothing can be registered.
  available: boolean;
  register(shortcuts: readonly string[], handler: (event: GlobalShortcutEvent) => void): Promise<void>;
  unregister(shortcuts: readonly string[]): Promise<void>;
}

function shortcutEvent(message: unknown): GlobalShortcutEvent | null {
  if (!isRecord(message) || typeof message.shortcut !== "string") {
    return null;
  }
  const { shortcut, state } = message;
  return state === "Pressed" || state === "Released" ? { shortcut, state } : null;
}

// Each registered list keeps its channel until the list is unregistered.
function createShellGlobalShortcutPlugin(): GlobalShortcutPlugin {
  const channels = new Map<string, number>();
  const listKey = (shortcuts: readonly string[]) => JSON.stringify(shortcuts);
  const release = (key: string) => {
    const channel = channels.get(key);
    if (channel !== undefined) {
      channels.delete(key);
      closeChannel(channel);
    }
  };
  return {
    available: true,
    async register(shortcuts, handler) {
      const key = listKey(shortcuts);
      release(key);
      const channel = openChannel<unknown>((message) => {
        const event = shortcutEvent(message);
        if (event) {
          handler(event);
        }
      });
      channels.set(key, channel);
      try {
        await sendCommand(invoke, COMMANDS.registerGlobalShortcuts, { shortcuts: [...shortcuts], handler: channel });
      } catch (error) {
        release(key);
        throw error;
      }
    },
    async unregister(shortcuts) {
      release(listKey(shortcuts));
      await sendCommand(invoke, COMMANDS.unregisterGlobalShortcuts, { shortcuts: [...shortcuts] });
    },
  };
}

const unavailablePlugin: GlobalShortcutPlugin = {
  available: false,
  register: () => Promise.reject(new Error("Global shortcuts require the desktop build")),
  unregister: () => Promise.resolve(),
};

let pagePlugin: GlobalShortcutPlugin | null = null;

// The page's one plugin client: inside the shell the real plugin, elsewhere one that registers
// nothing.
export function globalShortcutPlugin(): GlobalShortcutPlugin {
  pagePlugin ??= isInsideDesktopShell(globalThis.location, globalThis.__WRENFOLD_TEST_ENDPOINT__, import.meta.env.DEV)
    ? createShellGlobalShortcutPlugin()
    : unavailablePlugin;
  return pagePlugin;
}
