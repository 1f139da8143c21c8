// The changelog dialog: the whole embedded changelog, or one version's section.

import { useEffect } from "preact/hooks";

import { Overlay } from "../overlay";
import CHANGELOG from "./CHANGELOG.md?raw";
import { renderMarkdown } from "./markdown";

export { CHANGELOG };

// The section of one version, from its heading up to the next version
// heading; the whole text when there is no such section.
export function changelogSection(text: string, version?: string | null): string {
  if (!version) return text;
  const head = `## [${version}]`;
  const start = text.indexOf(head);
  if (start < 0) return text;
  const next = text.indexOf("\n## [", start + head.length);
  return next < 0 ? text.slice(start) : text.slice(start, next);
}

export interface ChangelogModalProps {
  open: boolean;
  title: string;
  closeLabel: string;
  onClose: () => void;
  version?: string | null;
}

export function ChangelogModal({ open, title, closeLabel, onClose, version }: ChangelogModalProps) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);

  if (!open) return null;
  return (
    <Overlay>
      <div
        class="changelog-backdrop"
        data-no-drag=""
        onMouseDown={(e) => {
          if (e.target === e.currentTarget) onClose();
        }}
      >
        <div class="changelog-dialog" role="dialog" aria-modal="true" aria-label={title}>
          <div class="changelog-head">
            <span>{title}</span>
            <button type="button" class="btn" onClick={onClose}>
              {closeLabel}
            </button>
          </div>
          <div
            class="changelog-body"
            dangerouslySetInnerHTML={{ __html: renderMarkdown(changelogSection(CHANGELOG, version)) }}
          />
        </div>
      </div>
    </Overlay>
  );
}
