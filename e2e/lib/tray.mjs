// The tray as a desktop's tray host sees it: a StatusNotifier watcher on the test's session bus
// that items register with, and the item's menu read and clicked over the dbusmenu interface.
import dbus from "dbus-next";
import { waitFor } from "./app.mjs";

const { Message, MessageType, Variant } = dbus;

const watcherName = "org.kde.StatusNotifierWatcher";
const watcherPath = "/StatusNotifierWatcher";
const watcherInterface = "org.kde.StatusNotifierWatcher";
const itemInterface = "org.kde.StatusNotifierItem";
const menuInterface = "com.canonical.dbusmenu";
const propertiesInterface = "org.freedesktop.DBus.Properties";

// A watcher that keeps what registers with it and tells every item that a host is there. It
// answers on the bus the way a desktop's watcher does, so an item cannot tell it from one.
export class FakeWatcher {
  constructor(bus) {
    this.bus = bus;
    // Each registration: the sender's unique name and the object path or name it gave.
    this.registered = [];
    this.handler = (message) => this.#handle(message);
  }

  static async start() {
    const bus = dbus.sessionBus();
    await new Promise((resolve, reject) => {
      bus.once("connect", resolve);
      bus.once("error", reject);
    });
    const watcher = new FakeWatcher(bus);
    bus.addMethodHandler(watcher.handler);
    const reply = await bus.requestName(watcherName, dbus.NameFlag.DO_NOT_QUEUE);
    if (reply !== dbus.RequestNameReply.PRIMARY_OWNER) {
      bus.disconnect();
      throw new Error(`the watcher's name is taken (${reply})`);
    }
    return watcher;
  }

  #properties() {
    const items = this.registered.map((entry) => entry.sender + entry.path);
    return {
      RegisteredStatusNotifierItems: new Variant("as", items),
      IsStatusNotifierHostRegistered: new Variant("b", true),
      ProtocolVersion: new Variant("i", 0),
    };
  }

  #handle(message) {
    if (message.path !== watcherPath) return false;
    const reply = (signature = "", body = []) =>
      this.bus.send(Message.newMethodReturn(message, signature, body));
    if (message.interface === watcherInterface && message.member === "RegisterStatusNotifierItem") {
      const [service] = message.body;
      this.registered.push({ sender: message.sender, path: service.startsWith("/") ? service : "/StatusNotifierItem" });
      reply();
      this.bus.send(
        Message.newSignal(watcherPath, watcherInterface, "StatusNotifierItemRegistered", "s", [message.sender + service]),
      );
      return true;
    }
    if (message.interface === watcherInterface && message.member === "RegisterStatusNotifierHost") {
      reply();
      return true;
    }
    if (message.interface === propertiesInterface && message.member === "GetAll") {
      reply("a{sv}", [this.#properties()]);
      return true;
    }
    if (message.interface === propertiesInterface && message.member === "Get") {
      const value = this.#properties()[message.body[1]];
      if (value === undefined) {
        this.bus.send(Message.newError(message, "org.freedesktop.DBus.Error.UnknownProperty", message.body[1]));
      } else {
        reply("v", [value]);
      }
      return true;
    }
    return false;
  }

  // The item that the process with this pid registered.
  async itemOf(pid) {
    return waitFor(`a tray item of process ${pid}`, async () => {
      for (const entry of this.registered) {
        if ((await this.processOf(entry.sender)) === pid) return new TrayItem(this.bus, entry.sender, entry.path);
      }
      return undefined;
    });
  }

  async processOf(sender) {
    const [pid] = await call(this.bus, {
      destination: "org.freedesktop.DBus",
      path: "/org/freedesktop/DBus",
      interface: "org.freedesktop.DBus",
      member: "GetConnectionUnixProcessID",
      signature: "s",
      body: [sender],
    });
    return pid;
  }

  async stop() {
    this.bus.removeMethodHandler(this.handler);
    await this.bus.releaseName(watcherName).catch(() => {});
    this.bus.disconnect();
  }
}

async function call(bus, fields) {
  const reply = await bus.call(new Message(fields));
  if (reply.type === MessageType.ERROR) throw new Error(`${fields.member}: ${reply.errorName} ${reply.body}`);
  return reply.body;
}

// One registered item, its properties and its menu.
export class TrayItem {
  constructor(bus, sender, path) {
    this.bus = bus;
    this.sender = sender;
    this.path = path;
  }

  async property(name) {
    const [value] = await call(this.bus, {
      destination: this.sender,
      path: this.path,
      interface: propertiesInterface,
      member: "Get",
      signature: "ss",
      body: [itemInterface, name],
    });
    return value.value;
  }

  async secondaryActivate() {
    await call(this.bus, {
      destination: this.sender,
      path: this.path,
      interface: itemInterface,
      member: "SecondaryActivate",
      signature: "ii",
      body: [0, 0],
    });
  }

  async menuPath() {
    this.menu ??= await this.property("Menu");
    return this.menu;
  }

  // The menu's top level as a host lays it out: every entry with the properties it has set, in
  // their order, and without the host's own defaults filled in.
  async layout() {
    const [, [, , children]] = await call(this.bus, {
      destination: this.sender,
      path: await this.menuPath(),
      interface: menuInterface,
      member: "GetLayout",
      signature: "iias",
      body: [0, 1, []],
    });
    return children.map((child) => {
      const [id, properties] = child.value;
      return { id, ...Object.fromEntries(Object.entries(properties).map(([key, value]) => [key, value.value])) };
    });
  }

  // A click on the entry with this label, as a host sends it when the user picks the entry.
  async click(label) {
    const entry = (await this.layout()).find((item) => item.label === label);
    if (!entry) throw new Error(`no menu entry ${label}`);
    await call(this.bus, {
      destination: this.sender,
      path: await this.menuPath(),
      interface: menuInterface,
      member: "Event",
      signature: "isvu",
      body: [entry.id, "clicked", new Variant("i", 0), 0],
    });
  }
}
