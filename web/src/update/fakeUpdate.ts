// A framework update object whose calls are recorded; downloads replay the given events.
import { vi } from "vitest";

import type { DownloadEvent, Update } from "../framework";

export function fakeUpdate(fields: Partial<Update> & { events?: DownloadEvent[] } = {}) {
  const events = fields.events ?? [
    { event: "Started", data: { contentLength: 200 } },
    { event: "Progress", data: { chunkLength: 100 } },
    { event: "Progress", data: { chunkLength: 100 } },
    { event: "Finished" },
  ];
  const replay = async (onEvent?: (e: DownloadEvent) => void) => events.forEach((e) => onEvent?.(e));
  return {
    currentVersion: "0.1.0-alpha.30",
    version: "0.1.0-alpha.31",
    date: "",
    body: "  Notes  ",
    rawJson: {},
    download: vi.fn(replay),
    install: vi.fn(async () => {}),
    downloadAndInstall: vi.fn(replay),
    close: vi.fn(async () => {}),
    ...fields,
  };
}

