// Dialogs and drag ghosts are drawn at the root of the main window, above
// and outside every bar and panel: a frosted (backdrop-filtered) ancestor
// would otherwise become their containing block and stacking context, so a
// full-window backdrop would shrink to the title bar and a ghost would
// drift from the pointer.
import { createContext, type ComponentChildren } from "preact";
import { createPortal } from "preact/compat";
import { useContext } from "preact/hooks";

// The element overlays are drawn into; none outside the main window, where
// they are drawn in place.
export const OverlayHost = createContext<HTMLElement | null>(null);

export function Overlay({ children }: { children: ComponentChildren }) {
  const host = useContext(OverlayHost);
  return host ? createPortal(<>{children}</>, host) : <>{children}</>;
}
