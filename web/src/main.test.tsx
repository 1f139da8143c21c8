import { afterEach, describe, expect, it, vi } from "vitest";

import { installBridge, installMediaQuery } from "./test/bridge";

describe("bootstrap", () => {
  afterEach(() => {
    document.body.innerHTML = "";
    delete window.__ORVANITE__;
    delete document.documentElement.dataset.theme;
    delete document.documentElement.dataset.rendering;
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

  it.each([
    ["software", "software"],
    ["gpu", undefined],
    [undefined, undefined],
  ])("marks the document when the engine renders in %s", async (rendering, mark) => {
    document.body.innerHTML = '<div id="root"></div>';
    installMediaQuery(false);
    installBridge("popup");
    window.__ORVANITE__ = { ...window.__ORVANITE__!, rendering };
    await import("./main");
    expect(document.documentElement.dataset.rendering).toBe(mark);
  });
});
