// Checks of what the widget window shows, run in its page.
import assert from "node:assert/strict";

const compact = { width: 344, height: 264 };

// Every text that something cuts off mid-glyph. A text is cut when its glyphs (the text's own box, not its element's) reach past an ancestor that
// hides its overflow, except where the stylesheet marks the cut: an ellipsis across, a line clamp
// down. A box that scrolls is left alone: its text moves into view.
export const clippedTextsScript = `
  const cut = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    if (node.textContent.trim() === '' || element.closest('.widget-visually-hidden, style, script')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const glyphs = range.getBoundingClientRect();
    if (glyphs.width === 0 || glyphs.height === 0) continue;
    const ellipsis = getComputedStyle(element).textOverflow === 'ellipsis';
    for (let box = element; box; box = box.parentElement) {
      const style = getComputedStyle(box);
      const scrolls = [style.overflowX, style.overflowY].some((value) => value === 'auto' || value === 'scroll');
      if (scrolls) break;
      const rect = box.getBoundingClientRect();
      const across = style.overflowX !== 'visible' && !ellipsis && style.textOverflow !== 'ellipsis'
        && (glyphs.left < rect.left - 1 || glyphs.right > rect.right + 1);
      const clamp = style.webkitLineClamp;
      const down = style.overflowY !== 'visible' && (clamp === undefined || clamp === 'none' || clamp === '')
        && (glyphs.top < rect.top - 1 || glyphs.bottom > rect.bottom + 1);
      if (across || down) {
        cut.push((across ? 'across ' : 'down ') + (element.className || element.tagName) + ' in '
          + (box.className || box.tagName) + ': ' + node.textContent.trim().slice(0, 60));
        break;
      }
    }
  }
  return cut;`;

// Where the first part `selector` matches stands: whether it lies inside the window, and the size
// of its smallest text; null when nothing matches.
export const shownPartScript = (selector) => `const part = document.querySelector(${JSON.stringify(selector)});
  if (!part) return null;
  const box = part.getBoundingClientRect();
  const sizes = [];
  const walker = document.createTreeWalker(part, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.textContent.trim() === '' || node.parentElement.closest('.widget-visually-hidden')) continue;
    sizes.push(parseFloat(getComputedStyle(node.parentElement).fontSize));
  }
  return { inside: box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight,
    smallest: Math.min(...sizes) };`;

// What `shownPartScript` answered: the part is shown, inside the window, and no text of it is
// smaller than 10 px.
export function assertPartShown(selector, shown) {
  assert.ok(shown, `${selector} is shown`);
  assert.equal(shown.inside, true, `${selector} lies inside the window`);
  assert.ok(shown.smallest >= 10, `${selector}'s smallest text is ${shown.smallest}px`);
}

// Starts recording, at every frame the page draws, the surface it shows, the window's size and the
// stage's; `deckFrames` in the page holds them, up to `limit` frames.
export const recordDeckFramesScript = (limit) => `window.deckFrames = [];
  const record = () => { const stage = document.querySelector('.provider-widget-stage').getBoundingClientRect();
    window.deckFrames.push([document.documentElement.dataset.vellumgateWidget, innerWidth, innerHeight, stage.width, stage.height]);
    if (window.deckFrames.length < ${limit}) requestAnimationFrame(record); };
  requestAnimationFrame(record);`;

// No recorded frame drew a surface in a window of the other size, nor a stage that filled its window
// only in part.
export function assertFramesInSize(frames) {
  const outOfSize = frames.filter(
    ([surface, width, height]) => (surface === "compact") !== (width === compact.width && height === compact.height),
  );
  assert.deepEqual(outOfSize, [], "a frame drew a surface in a window of the other size");
  const halfLaidOut = frames.filter(([, width, height, stageWidth, stageHeight]) => stageWidth !== width || stageHeight !== height);
  assert.deepEqual(halfLaidOut, [], "a frame drew the stage at another size than its window's");
}

// The preferences document as the settings window stores it, with the default keys and shortcuts
// and `members` over them.
export function widgetPreferences(members = {}) {
  const keys = (value) => Object.fromEntries(Array.from({ length: 8 }, (_, index) => [`key-${index + 1}`, value(index)]));
  const actions = ["new-projectless-task", "pr-review", "bug-check", "diff-check", "git-status", "terminal",
    "workflow-daily-ship", "archive"];
  return {
    version: 2,
    agentFollowPolicy: "recent",
    knobMapping: "reasoning",
    brightness: 82,
    autoDim: true,
    keyAssignments: keys((index) => actions[index]),
    globalShortcutsEnabled: true,
    keyShortcuts: keys((index) => `CommandOrControl+Shift+${index + 1}`),
    ...members,
  };
}
