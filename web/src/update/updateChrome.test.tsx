import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

const fw = vi.hoisted(() => ({ checkForUpdates: vi.fn(), getVersion: vi.fn(), relaunch: vi.fn() }));
vi.mock("../framework", () => fw);

import { fakeUpdate } from "./fakeUpdate";
import { makeUpdateChrome } from "./updateChrome";

const useUpdateChrome = makeUpdateChrome();
const TABLES: Record<string, Record<string, string>> = {
  en: { notifications: "Notifications", updateAvailableTitle: "Update v{version}", installUpdate: "Install" },
  tr: { notifications: "Bildirimler", updateAvailableTitle: "v{version} güncellemesi", installUpdate: "Yükle" },
};

function Main({ language }: { language: string }) {
  const tt = ((key: string) => TABLES[language][key] ?? key) as never;
  const chrome = useUpdateChrome({ version: "0.1.0-alpha.30", language, tt });
  const { Bell } = chrome;
  return <div>{Bell && <Bell />}</div>;
}

beforeEach(() => {
  localStorage.clear();
  vi.resetAllMocks();
  fw.getVersion.mockResolvedValue("0.1.0-alpha.30");
  fw.checkForUpdates.mockResolvedValue(fakeUpdate({ body: "" }));
});
afterEach(cleanup);

it("the bell keeps its open panel across renders and follows the language", async () => {
  const { rerender } = render(<Main language="en" />);
  for (let round = 0; round < 3; round++) await act(async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); });
  fireEvent.click(screen.getByLabelText("Notifications"));
  expect(document.querySelector(".notif-title")?.textContent).toBe("Update v0.1.0-alpha.31");
  rerender(<Main language="tr" />);
  expect(document.querySelector(".notif-panel")).not.toBeNull();
  expect(document.querySelector(".notif-title")?.textContent).toBe("v0.1.0-alpha.31 güncellemesi");
  expect(screen.getByText("Yükle")).toBeTruthy();
});
