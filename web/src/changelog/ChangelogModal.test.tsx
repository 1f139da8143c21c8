import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ChangelogModal } from "./ChangelogModal";

afterEach(cleanup);

describe("ChangelogModal", () => {
  it("draws nothing while closed", () => {
    const { container } = render(<ChangelogModal open={false} title="What's new" closeLabel="Dismiss" onClose={() => {}} />);
    expect(container.innerHTML).toBe("");
  });

  it("shows one version's section and closes by Escape, the backdrop and the button", () => {
    const onClose = vi.fn();
    const { container } = render(
      <ChangelogModal open title="What's new" closeLabel="Dismiss" onClose={onClose} version="0.1.0-alpha.2" />,
    );
    const body = container.querySelector(".changelog-body") as HTMLElement;
    expect([...body.querySelectorAll("h2")].map((h) => h.textContent)).toEqual(["[0.1.0-alpha.2] - 2026-07-27"]);
    expect(screen.getByRole("dialog", { name: "What's new" })).toBeTruthy();

    fireEvent.mouseDown(body);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.mouseDown(container.querySelector(".changelog-backdrop") as HTMLElement);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});
