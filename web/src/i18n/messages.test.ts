import { afterEach, describe, expect, it, vi } from "vitest";

import { messagesEn, messagesTr, resolveLanguage, translate } from "./messages";

describe("resolveLanguage", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ["auto", "tr-TR", "tr"],
    ["en", "tr-TR", "en"],
    ["tr", "en-US", "tr"],
    ["auto", "de-DE", "en"],
    ["auto", "TR", "tr"],
    [undefined, "tr_TR", "tr"],
  ])("preference %j with OS locale %j gives %s", (pref, os, want) => {
    expect(resolveLanguage(pref, os)).toBe(want);
  });

  it("falls back to the web view's language when the OS locale is empty", () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("tr");
    expect(resolveLanguage("auto", "")).toBe("tr");
    expect(resolveLanguage("auto", null)).toBe("tr");
    vi.spyOn(navigator, "language", "get").mockReturnValue("");
    expect(resolveLanguage("auto", null)).toBe("en");
  });
});

describe("message tables", () => {
  it("looks keys up in the page language only", () => {
    expect(translate("tr", "tabSettings")).toBe("Ayarlar");
    expect(translate("en", "tabSettings")).toBe("Settings");
    expect(translate("tr", "nope" as never)).toBe("");
  });

  it("carries the fixed texts byte for byte", () => {
    const fixed: [keyof typeof messagesEn, string, string][] = [
      ["powerDeltaAdapterSystem", "Adapter \u2212 system", "Adaptör \u2212 sistem"],
      ["powerUnavailable", "Unavailable", "Yok"],
      ["fullPower", "Full power", "Tam güç"],
      ["mixed", "Mixed", "Karışık"],
      ["pollInterval", "Host refresh (ms)", "Host yenileme (ms)"],
      [
        "pollIntervalHint",
        "Battery, fans, temps \u2014 700\u20131000 ms (worst case 1s). Devices: USB plug or ~1s.",
        "Pil, fan, sıcaklık \u2014 700\u20131000 ms (en kötü 1 sn). Cihazlar: USB veya ~1 sn.",
      ],
      ["updateAvailableTitle", "Update v{version}", "v{version} güncellemesi"],
      [
        "updateInstallConfirmBody",
        "Install v{version} now (quit & relaunch) or on next launch.",
        "v{version} şimdi (kapat & yeniden başlat) veya sonraki açılışta yüklensin.",
      ],
      ["popupOpenApp", "Open Orvanite", "Orvanite'u Aç"],
      ["noDevices", "No Apple devices detected", "Apple cihaz bulunamadı"],
      ["kindUnknown", "Device", "Cihaz"],
      ["connLocal", "This Mac", "Bu Mac"],
      ["localeTr", "Türkçe", "Türkçe"],
    ];
    for (const [key, en, tr] of fixed) {
      expect([key, messagesEn[key], messagesTr[key]]).toEqual([key, en, tr]);
    }
  });
});
