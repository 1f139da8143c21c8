import { cleanup, render } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import { Icon, Select } from "./controls";

afterEach(cleanup);

describe("Select", () => {
  it.each([
    [{}, "orv-select-wrap", null, "orv-select no-drag"],
    [{ compact: true, class: "x" }, "orv-select-wrap orv-select-wrap--compact", null, "orv-select no-drag orv-select--compact x"],
    [{ disabled: true }, "orv-select-wrap", "1", "orv-select no-drag"],
  ])("%j gives its wrapper and select classes", (props, wrap, disabled, select) => {
    const { container } = render(
      <Select {...props} name="unit" value="b">
        <option value="a">A</option>
        <option value="b">B</option>
      </Select>,
    );
    const w = container.firstElementChild as HTMLElement;
    const s = w.querySelector("select") as HTMLSelectElement;
    expect([w.className, w.getAttribute("data-disabled"), w.hasAttribute("data-no-drag")]).toEqual([wrap, disabled, true]);
    expect([s.className, s.name, s.value, s.disabled]).toEqual([select, "unit", "b", !!disabled]);
  });
});

describe("Icon", () => {
  it("is hidden from assistive technology without a title and a named image with one", () => {
    const { container } = render(
      <>
        <Icon name="fan" />
        <Icon name="usb" size={20} title="USB" />
      </>,
    );
    const [plain, named] = [...container.querySelectorAll("svg")];
    expect([plain.getAttribute("aria-hidden"), plain.getAttribute("role"), plain.getAttribute("width")]).toEqual(["true", null, "14"]);
    expect([named.getAttribute("role"), named.getAttribute("aria-label"), named.getAttribute("width")]).toEqual(["img", "USB", "20"]);
    for (const svg of [plain, named]) {
      expect([svg.getAttribute("class"), svg.getAttribute("viewBox"), svg.getAttribute("fill"), svg.getAttribute("stroke-width")]).toEqual([
        "orv-icon",
        "0 0 16 16",
        "none",
        "1.5",
      ]);
    }
  });

  it("draws the bolt filled and unknown names as the question mark", () => {
    const { container } = render(
      <>
        <Icon name="bolt" />
        <Icon name="nonsense" />
        <Icon name="unknown" />
      </>,
    );
    const paths = [...container.querySelectorAll("path")];
    expect([paths[0].getAttribute("d"), paths[0].getAttribute("fill")]).toEqual(["M9.2 1.2 3.8 9h3.4L6.2 14.8 12.2 7H8.8l1.6-5.8z", "currentColor"]);
    expect(paths[1].getAttribute("d")).toBe(paths[2].getAttribute("d"));
  });
});
