// The light around the compact deck: the colour of the latest unacknowledged completion or error,
// still while the deck's animations rest.
import type { AgentSemanticState } from "../../domain";

export function EnclosureLight({ signal, active }: { signal: AgentSemanticState | undefined; active: boolean }) {
  return (
    <div
      className="widget-enclosure-light"
      data-signal={signal ?? "none"}
      data-animation-active={active ? "true" : "false"}
      aria-hidden="true"
    >
      <span className="widget-enclosure-light__emitter" />
      <span className="widget-enclosure-light__diffusion" />
    </div>
  );
}
