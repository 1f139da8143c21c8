import { afterEach, describe, expect, it } from "vitest";

import { latestWhenVisible } from "./latestWhenVisible";

let state: DocumentVisibilityState = "visible";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
function become(next: DocumentVisibilityState) {
  state = next;
  document.dispatchEvent(new Event("visibilitychange"));
}

afterEach(() => {
  state = "visible";
});

describe("latestWhenVisible", () => {
  const cases: { name: string; steps: (number | "hide" | "show")[]; want: number[] }[] = [
    { name: "a visible document gets every value at once", steps: [1, 2, 3], want: [1, 2, 3] },
    { name: "a hidden one gets only the newest, when it is shown", steps: ["hide", 1, 2, 3, "show"], want: [3] },
    { name: "nothing held, nothing delivered on showing", steps: [1, "hide", "show"], want: [1] },
    { name: "a held value is delivered once", steps: ["hide", 1, "show", "hide", "show", 2], want: [1, 2] },
    { name: "a visible value replaces one held before", steps: ["hide", 1, "show", 2], want: [1, 2] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got: number[] = [];
      const latest = latestWhenVisible<number>((v) => got.push(v));
      for (const s of c.steps) {
        if (s === "hide") become("hidden");
        else if (s === "show") become("visible");
        else latest.take(s);
      }
      latest.stop();
      expect(got).toEqual(c.want);
    });
  }

  it("delivers nothing once stopped", () => {
    const got: number[] = [];
    const latest = latestWhenVisible<number>((v) => got.push(v));
    become("hidden");
    latest.take(1);
    latest.stop();
    become("visible");
    expect(got).toEqual([]);
  });
});
