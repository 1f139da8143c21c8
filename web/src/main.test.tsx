import { afterEach, describe, expect, it, vi } from "vitest";

import { installBridge, installMediaQuery } from "./test/bridge";

describe("bootstrap", () => {
  afterEach(() => {
    document.body.innerHTML = "";
    delete window.__ORVANITE__;
    delete document.documentElement.dataset.theme;
    vi.resetModules();
  });

  it.each([
    ["main", true, "dark", true],
    ["popup", false, "light", false],
  ])("in the window %s mounts the main root: %s", async (label, main, theme, dark) => {
    document.body.innerHTML = '<div id="root"></div>';
    installMediaQuery(dark);
    installBridge(label);
    await import("./main");
    expect(document.documentElement.dataset.theme).toBe(theme);
    expect(document.querySelector("#root > .app") !== null).toBe(main);
  });
});
