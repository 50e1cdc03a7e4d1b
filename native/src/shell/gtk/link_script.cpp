#include "shell/gtk/desktop.h"

namespace wrenfold::shell::gtk {

// A primary click (without the Meta or Alt key) on a link that would open a new window, or on
// any link while Control or Shift is held, is not followed by the web view: its address goes to
// the opener, which checks it against its scope. A click the page already handled is left alone.
const char* const link_handling_script = R"js((() => {
  const protocols = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof Element && node.tagName === "A");
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(anchor.href); } catch { return; }
    if (!protocols.has(url.protocol)) return;
    event.preventDefault();
    fetch("app://localhost/__ipc/" + encodeURIComponent("plugin:opener|open_url"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: url.href }),
    }).catch(() => {});
  });
})();)js";

}  // namespace wrenfold::shell::gtk
