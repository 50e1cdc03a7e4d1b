import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentConversationImageDto } from "../domain";
import { ConversationImageGallery, imageTypeLabel } from "./index";

const IMAGES: AgentConversationImageDto[] = [
  { id: "one", name: "one.png", mimeType: "image/png" },
  { id: "two", name: "two.jpg", mimeType: "image/jpeg" },
  { id: "three", name: "three.webp", mimeType: "image/webp" },
];

// Object addresses as the page makes them, recording which are still held.
let held: Set<string>;
let made: { url: string; type: string }[];
beforeEach(() => {
  held = new Set();
  made = [];
  let next = 0;
  URL.createObjectURL = vi.fn((blob: Blob) => {
    const url = `blob:test/${next++}`;
    held.add(url);
    made.push({ url, type: blob.type });
    return url;
  });
  URL.revokeObjectURL = vi.fn((url: string) => {
    held.delete(url);
  });
});
afterEach(cleanup);

function deferredLoader() {
  const pending = new Map<string, { resolve(value: unknown): void; reject(error: unknown): void }>();
  const loader = vi.fn(
    (_thread: string, imageId: string) =>
      new Promise<unknown>((resolve, reject) => pending.set(imageId, { resolve, reject })),
  );
  return { loader, pending };
}

const tile = (name: string) => screen.getByRole("button", { name: `Preview ${name}` });

describe("ConversationImageGallery", () => {
  it("renders nothing for no images", () => {
    const { container } = render(<ConversationImageGallery threadId="t" images={[]} loader={vi.fn()} />);
    expect(container.innerHTML).toBe("");
  });

  it("loads each image on its own: one rejected tile fails, the others show their bytes", async () => {
    const { loader, pending } = deferredLoader();
    render(<ConversationImageGallery threadId="thread-1" images={IMAGES} loader={loader} />);
    expect(screen.getByRole("group", { name: "3 conversation images" }).className).toContain("is-multiple");
    expect(loader.mock.calls).toEqual([
      ["thread-1", "one"],
      ["thread-1", "two"],
      ["thread-1", "three"],
    ]);
    expect(tile("one.png").textContent).toBe("Loading image");
    expect((tile("one.png") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      pending.get("one")!.resolve(new ArrayBuffer(4));
      pending.get("two")!.reject("Codex Desktop image is unavailable");
      pending.get("three")!.resolve(new ArrayBuffer(2));
    });
    expect(tile("one.png").querySelector("img")?.getAttribute("src")).toBe("blob:test/0");
    expect(tile("two.jpg").className).toContain("is-error");
    expect(tile("two.jpg").textContent).toBe("Preview unavailable");
    expect(tile("three.webp").querySelector("img")).not.toBeNull();
    expect(made.map((entry) => entry.type)).toEqual(["image/png", "image/webp"]);
    expect(screen.getByText("Image · JPG")).toBeTruthy();
  });

  it("fails a reply that is no byte buffer, and fails all without a loader", async () => {
    const { loader, pending } = deferredLoader();
    const { rerender } = render(<ConversationImageGallery threadId="t" images={IMAGES.slice(0, 1)} loader={loader} />);
    await act(async () => pending.get("one")!.resolve("not bytes"));
    expect(tile("one.png").textContent).toBe("Preview unavailable");
    rerender(<ConversationImageGallery threadId="t" images={IMAGES.slice(0, 2)} />);
    expect([tile("one.png").textContent, tile("two.jpg").textContent]).toEqual([
      "Preview unavailable",
      "Preview unavailable",
    ]);
    expect(made).toEqual([]);
  });

  it("releases every address it holds when replaced or removed, and one arriving late at once", async () => {
    const { loader, pending } = deferredLoader();
    const { rerender, unmount } = render(<ConversationImageGallery threadId="a" images={IMAGES} loader={loader} />);
    await act(async () => pending.get("one")!.resolve(new ArrayBuffer(1)));
    const late = pending.get("two")!;
    expect(held.size).toBe(1);

    // Another thread: the first gallery's address goes, and its late reply is released at once.
    rerender(<ConversationImageGallery threadId="b" images={IMAGES} loader={loader} />);
    expect(held.size).toBe(0);
    await act(async () => late.resolve(new ArrayBuffer(1)));
    expect(held.size).toBe(0);
    expect(made).toHaveLength(2);

    await act(async () => pending.get("three")!.resolve(new ArrayBuffer(1)));
    expect(held.size).toBe(1);
    unmount();
    expect(held.size).toBe(0);
  });

  it("previews with wrap-around keys, Escape taken before other handlers, focus back on the tile", async () => {
    const loader = vi.fn(async () => new ArrayBuffer(1));
    render(<ConversationImageGallery threadId="t" images={IMAGES} loader={loader} />);
    await act(async () => {});
    const outer = vi.fn();
    window.addEventListener("keydown", outer);
    fireEvent.click(tile("two.jpg"));
    const dialog = screen.getByRole("dialog", { name: "Image preview" });
    expect(dialog.textContent).toContain("2 of 3");
    const close = screen.getByRole("button", { name: "Close image preview" });
    expect(document.activeElement).toBe(close);

    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(dialog.textContent).toContain("3 of 3");
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(dialog.textContent).toContain("1 of 3");
    fireEvent.click(screen.getByRole("button", { name: "Previous image" }));
    expect(screen.getByRole("dialog").querySelector("img")?.getAttribute("alt")).toBe("three.webp");

    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(outer).toHaveBeenCalledTimes(0);
    expect(document.activeElement).toBe(tile("two.jpg"));
    window.removeEventListener("keydown", outer);
  });

  it("closes from a press on the backdrop itself only", async () => {
    render(<ConversationImageGallery threadId="t" images={IMAGES.slice(0, 1)} loader={async () => new ArrayBuffer(1)} />);
    await act(async () => {});
    fireEvent.click(tile("one.png"));
    fireEvent.pointerDown(screen.getByRole("dialog"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    expect(screen.queryByRole("button", { name: "Next image" })).toBeNull();
    fireEvent.pointerDown(screen.getByRole("dialog").parentElement!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["image/png", "Image · PNG"],
    ["image/jpeg", "Image · JPG"],
    ["image/gif", "Image · GIF"],
    ["image/webp", "Image · WEBP"],
  ])("names %s as %s", (mime, label) => {
    expect(imageTypeLabel(mime)).toBe(label);
  });
});
