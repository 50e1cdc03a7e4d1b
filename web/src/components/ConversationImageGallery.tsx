// The images attached to a conversation message, loaded as bytes from the host and shown through
// object addresses that live exactly as long as the gallery shows them.
import { useEffect, useMemo, useRef, useState } from "react";
import type { AgentConversationImageDto } from "../domain";

export type ConversationImageLoader = (threadId: string, imageId: string) => Promise<unknown>;

export interface ConversationImageGalleryProps {
  threadId: string;
  images: readonly AgentConversationImageDto[];
  loader?: ConversationImageLoader;
}

type ImageLoad = { status: "loading" } | { status: "loaded"; url: string } | { status: "failed" };

function imagesSignature(images: readonly AgentConversationImageDto[]): string {
  return images.map((image) => `${image.id}:${image.mimeType}:${image.name}`).join("|");
}

export function imageTypeLabel(mimeType: string): string {
  const type = mimeType.replace(/^image\//, "");
  return `Image · ${(type === "jpeg" ? "jpg" : type).toUpperCase()}`;
}

function canMakeObjectUrls(): boolean {
  return typeof URL !== "undefined" && typeof URL.createObjectURL === "function";
}

// The load state of every image, by id, for one thread, image list and loader.
function useImageLoads(threadId: string, images: readonly AgentConversationImageDto[], loader?: ConversationImageLoader) {
  const signature = imagesSignature(images);
  const imagesRef = useRef(images);
  // The list is read when the signature changes; a new list with the same images loads nothing.
  useEffect(() => {
    imagesRef.current = images;
  });
  const [loads, setLoads] = useState<ReadonlyMap<string, ImageLoad>>(new Map());
  useEffect(() => {
    const current = imagesRef.current;
    if (!loader || !canMakeObjectUrls()) {
      setLoads(new Map(current.map((image) => [image.id, { status: "failed" }])));
      return;
    }
    let live = true;
    const recorded: string[] = [];
    setLoads(new Map(current.map((image) => [image.id, { status: "loading" }])));
    const settle = (id: string, load: ImageLoad) =>
      setLoads((previous) => new Map(previous).set(id, load));
    for (const image of current) {
      loader(threadId, image.id).then(
        (bytes) => {
          if (!(bytes instanceof ArrayBuffer)) {
            if (live) settle(image.id, { status: "failed" });
            return;
          }
          const url = URL.createObjectURL(new Blob([bytes], { type: image.mimeType }));
          if (!live) {
            URL.revokeObjectURL(url);
            return;
          }
          recorded.push(url);
          settle(image.id, { status: "loaded", url });
        },
        () => {
          if (live) settle(image.id, { status: "failed" });
        },
      );
    }
    return () => {
      live = false;
      for (const url of recorded) {
        URL.revokeObjectURL(url);
      }
    };
  }, [threadId, signature, loader]);
  return loads;
}

interface PreviewProps {
  images: readonly AgentConversationImageDto[];
  loads: ReadonlyMap<string, ImageLoad>;
  index: number;
  onStep: (index: number) => void;
  onClose: () => void;
}

function ImagePreview({ images, loads, index, onStep, onClose }: PreviewProps) {
  const closeRef = useRef<HTMLButtonElement>(null);
  const image = images[index]!;
  const load = loads.get(image.id);
  const count = images.length;
  const step = (by: number) => onStep((index + by + count) % count);
  const stepRef = useRef(step);
  const closeHandler = useRef(onClose);
  useEffect(() => {
    stepRef.current = step;
    closeHandler.current = onClose;
  });

  useEffect(() => {
    closeRef.current?.focus();
  }, []);

  // Taken at window level before any other handler, so that Escape closes only the preview and
  // never the detail view behind it.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        closeHandler.current();
      } else if ((event.key === "ArrowLeft" || event.key === "ArrowRight") && count > 1) {
        event.preventDefault();
        event.stopImmediatePropagation();
        stepRef.current(event.key === "ArrowLeft" ? -1 : 1);
      } else if (event.key === "Tab") {
        event.preventDefault();
        closeRef.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [count]);

  return (
    <div
      className="conversation-image-preview"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) {
          onClose();
        }
      }}
    >
      <div className="conversation-image-preview__dialog" role="dialog" aria-modal="true" aria-label="Image preview">
        <header className="conversation-image-preview__header">
          <span className="conversation-image-preview__name">{image.name}</span>
          <span className="conversation-image-preview__count">
            {index + 1} of {count}
          </span>
          <button ref={closeRef} type="button" aria-label="Close image preview" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="conversation-image-preview__stage">
          {load?.status === "loaded" ? (
            <img src={load.url} alt={image.name} draggable={false} />
          ) : (
            <span className="conversation-image-preview__unavailable">Preview unavailable</span>
          )}
        </div>
        {count > 1 && (
          <div className="conversation-image-preview__steps">
            <button type="button" aria-label="Previous image" onClick={() => step(-1)}>
              ‹
            </button>
            <button type="button" aria-label="Next image" onClick={() => step(1)}>
              ›
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

export function ConversationImageGallery({ threadId, images, loader }: ConversationImageGalleryProps) {
  const loads = useImageLoads(threadId, images, loader);
  const [previewIndex, setPreviewIndex] = useState<number | null>(null);
  const tiles = useRef<(HTMLButtonElement | null)[]>([]);
  const openedFrom = useRef<number | null>(null);
  const label = useMemo(
    () => `${images.length} conversation ${images.length === 1 ? "image" : "images"}`,
    [images.length],
  );
  if (images.length === 0) {
    return null;
  }
  const close = () => {
    setPreviewIndex(null);
    const tile = openedFrom.current === null ? null : tiles.current[openedFrom.current];
    openedFrom.current = null;
    tile?.focus();
  };
  return (
    <div
      className={images.length > 1 ? "conversation-image-gallery is-multiple" : "conversation-image-gallery"}
      role="group"
      aria-label={label}
    >
      {images.map((image, index) => {
        const load = loads.get(image.id) ?? { status: "loading" };
        return (
          <figure key={image.id} className="conversation-image-gallery__item">
            <button
              ref={(element) => {
                tiles.current[index] = element;
              }}
              type="button"
              className={`conversation-image-gallery__tile is-${load.status === "failed" ? "error" : load.status}`}
              aria-label={`Preview ${image.name}`}
              disabled={load.status !== "loaded"}
              onClick={() => {
                openedFrom.current = index;
                setPreviewIndex(index);
              }}
            >
              {load.status === "loaded" ? (
                <img src={load.url} alt="" loading="lazy" draggable={false} />
              ) : (
                <span className="conversation-image-gallery__placeholder">
                  {load.status === "loading" ? "Loading image" : "Preview unavailable"}
                </span>
              )}
            </button>
            <figcaption>
              <span className="conversation-image-gallery__name">{image.name}</span>
              <span className="conversation-image-gallery__type">{imageTypeLabel(image.mimeType)}</span>
            </figcaption>
          </figure>
        );
      })}
      {previewIndex !== null && images[previewIndex] && (
        <ImagePreview images={images} loads={loads} index={previewIndex} onStep={setPreviewIndex} onClose={close} />
      )}
    </div>
  );
}
