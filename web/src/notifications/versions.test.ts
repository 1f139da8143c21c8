import { describe, expect, it } from "vitest";

import { compareVersions, findVersion } from "./versions";

describe("compareVersions", () => {
  it.each([
    ["0.1.0-alpha.9", "0.1.0-alpha.30", -1],
    ["0.1.0", "0.1.0-alpha.30", 1],
    ["0.1.0-alpha.30", "0.1.0-alpha.30", 0],
    ["0.10.0", "0.9.9", 1],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-alpha.beta", "1.0.0-alpha.1", 1],
    ["1.0.0-rc.1", "1.0.0-beta.11", 1],
    [" 0.2.0 ", "0.2.0", 0],
    ["0.2.0 (build 7)", "0.2.0", 0],
    ["latest", "0.1.0", 0],
    ["0.1", "0.2.0", 0],
    ["99999999999999999999.0.0", "99999999999999999998.0.0", 1],
  ])("%s vs %s", (a, b, want) => {
    expect(Math.sign(compareVersions(a, b))).toBe(want);
    expect(Math.sign(compareVersions(b, a))).toBe(want === 0 ? 0 : -want);
  });
});

describe("findVersion", () => {
  it.each([
    ["Update 0.1.0-alpha.31 ready", "0.1.0-alpha.31"],
    ["app-update:1.2.3", "1.2.3"],
    ["v2.0.0, then 3.0.0", "2.0.0"],
    ["version 1.2 only", null],
  ])("%s", (text, want) => expect(findVersion(text)).toBe(want));
});
