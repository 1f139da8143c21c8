import { describe, expect, it } from "vitest";

import {
  formatBytes,
  formatMah,
  formatMinutes,
  formatPercent,
  formatPercent1,
  formatPowerDelta,
  formatRate,
  formatSignedAmps,
  formatSignedWatts,
  formatTemperature,
  formatVolts,
  formatWatts,
} from "./format";

const DASH = "\u2014";

describe("formatters", () => {
  it.each<[string, () => string, string]>([
    ["percent rounds", () => formatPercent(72.5), "73%"],
    ["percent absent", () => formatPercent(null), DASH],
    ["percent NaN", () => formatPercent(NaN), DASH],
    ["percent1", () => formatPercent1(61.25), "61.3%"],
    ["percent1 absent", () => formatPercent1(undefined), DASH],
    ["mAh grouped", () => formatMah(4382), `${new Intl.NumberFormat().format(4382)} mAh`],
    ["mAh absent", () => formatMah(null), DASH],
    ["signed watts negative", () => formatSignedWatts(-12345), "\u221212.3 W"],
    ["signed watts zero", () => formatSignedWatts(0), "0.0 W"],
    ["signed watts positive", () => formatSignedWatts(20000), "+20.0 W"],
    ["watts default decimals", () => formatWatts(12.25), "12.3 W"],
    ["watts no decimals", () => formatWatts(96.4, 0), "96 W"],
    ["watts NaN", () => formatWatts(NaN), DASH],
    ["power delta", () => formatPowerDelta(30, 12.25), "+17.8 W"],
    ["power delta negative", () => formatPowerDelta(5, 12.5), "\u22127.5 W"],
    ["power delta absent", () => formatPowerDelta(30, null), DASH],
    ["power delta NaN", () => formatPowerDelta(NaN, 3), DASH],
    ["volts", () => formatVolts(12873), "12.87 V"],
    ["amps", () => formatSignedAmps(-1234), "\u22121.23 A"],
    ["amps positive", () => formatSignedAmps(3000), "+3.00 A"],
    ["minutes", () => formatMinutes(59), "59 dk"],
    ["hour", () => formatMinutes(60), "1 sa 00 dk"],
    ["hours", () => formatMinutes(125), "2 sa 05 dk"],
    ["minutes absent", () => formatMinutes(null), DASH],
    ["fahrenheit", () => formatTemperature(20, "fahrenheit"), "68.0 °F"],
    ["celsius", () => formatTemperature(45.26, "celsius"), "45.3 °C"],
    ["celsius no unit, 0 decimals", () => formatTemperature(45.6, undefined, 0), "46 °C"],
    ["temperature absent", () => formatTemperature(null, "celsius"), DASH],
    ["bytes", () => formatBytes(1023), "1023 B"],
    ["bytes fraction truncated", () => formatBytes(10.9), "10 B"],
    ["KiB", () => formatBytes(1536), "1.5 KiB"],
    ["GiB", () => formatBytes(17179869184), "16.0 GiB"],
    ["TiB stays TiB", () => formatBytes(2 * 1024 ** 5), "2048.0 TiB"],
    ["bytes negative", () => formatBytes(-1), DASH],
    ["bytes infinite", () => formatBytes(Infinity), DASH],
    ["rate bytes", () => formatRate(999), "999 B/s"],
    ["rate small", () => formatRate(5), "5.0 B/s"],
    ["rate KB one decimal", () => formatRate(1000), "1.0 KB/s"],
    ["rate KB integer", () => formatRate(12345), "12 KB/s"],
    ["rate GB stays GB", () => formatRate(12e12), "12000 GB/s"],
  ])("%s", (_name, run, want) => {
    expect(run()).toBe(want);
  });
});
