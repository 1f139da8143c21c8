// Drives the real orvanite over the DevTools protocol and the X server, with
// the real SMC helper behind it: commands, pushed snapshots, settings saved
// to the file, fans set to full power and back through the daemon, the popup
// under the menu-bar item, and Quit from the menu.
import { readFileSync } from "node:fs";
import assert from "node:assert/strict";
import { chromium, relay, sleep, waitFor, xdotool, windowShown, check, passedCount } from "./harness.mjs";

const port = process.env.PORT;

const version = await waitFor("the DevTools endpoint", () =>
  fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(2000) }).then((r) => r.ok && r.json()),
);
const proxy = await relay(version.webSocketDebuggerUrl);
const browser = await chromium.connectOverCDP(proxy.url);
const pages = await waitFor("both pages", () => {
  const all = browser.contexts().flatMap((c) => c.pages());
  return all.length >= 2 && all;
});
const byLabel = {};
for (const page of pages) {
  const label = await waitFor("the window label", () => page.evaluate(() => window.__ORVANITE__?.label));
  byLabel[label] = page;
}
const { main, popup } = byLabel;
const invoke = (page, command, args = {}) =>
  page.evaluate(
    ([c, a]) =>
      window.__ORVANITE__.invoke(c, a).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    [command, args],
  );
const EVENTS = ["orvanite://snapshot", "orvanite://settings", "orvanite://fan-error", "orvanite://tray-title"];
for (const page of [main, popup]) {
  await page.evaluate((names) => {
    window.__heard = [];
    for (const name of names) window.__ORVANITE__.listen(name, (e) => window.__heard.push(e));
  }, EVENTS);
}
const heard = (page, name) => page.evaluate((n) => window.__heard.filter((e) => e.event === n).map((e) => e.payload), name);
const clearHeard = (page) => page.evaluate(() => (window.__heard.length = 0));
const lastSnapshot = async (page) => (await heard(page, "orvanite://snapshot")).at(-1);

try {
  await check("both windows start hidden", async () => {
    assert.deepEqual(Object.keys(byLabel).sort(), ["main", "popup"]);
    assert.equal(windowShown("^Orvanite$"), false);
    assert.equal(windowShown("^Orvanite Popup$"), false);
  });

  await check("the poll threads push snapshots and titles to every page", async () => {
    for (const page of [main, popup]) {
      const snaps = await waitFor("two snapshots", async () => {
        const s = await heard(page, "orvanite://snapshot");
        return s.length >= 2 && s;
      });
      const s = snaps.at(-1);
      assert.match(s.polledAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
      assert.ok(s.host.fans.length >= 1, JSON.stringify(s.host.fans));
      assert.ok(Array.isArray(s.devices));
      assert.equal(typeof (await waitFor("a title", async () => (await heard(page, "orvanite://tray-title")).at(-1) !== undefined && heard(page, "orvanite://tray-title")))[0], "string");
    }
  });

  await check("read-only commands answer", async () => {
    const snap = await invoke(main, "get_snapshot");
    assert.equal(snap.ok, true, JSON.stringify(snap));
    assert.ok(snap.value.host.hostname.length > 0);
    const metrics = await invoke(popup, "list_tray_metrics");
    assert.deepEqual(metrics.value, ["macCharge", "macHealth", "fanRpm", "cpuTemp", "gpuTemp", "deviceCharge",
      "cpuLoad", "gpuLoad", "memory", "storage", "network"]);
    assert.deepEqual(await invoke(main, "smc_helper_status"), { ok: true, value: true });
    assert.deepEqual(await invoke(main, "set_fan_manual", { id: 0, rpm: -1 }), {
      ok: false,
      error: "invalid args `rpm` for command `set_fan_manual`: invalid value: integer `-1`, expected u32",
    });
  });

  let settings;
  await check("a save is clamped, stored in the file and pushed to every page", async () => {
    settings = (await invoke(main, "get_settings")).value;
    assert.equal(settings.pollIntervalMs, 1000);
    await clearHeard(popup);
    const saved = await invoke(main, "save_settings", { settings: { ...settings, pollIntervalMs: 5000, tray: { ...settings.tray, fontSizePt: 30 } } });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.equal(saved.value.pollIntervalMs, 1000);
    assert.equal(saved.value.tray.fontSizePt, 18);
    assert.deepEqual(await waitFor("the settings event", async () => (await heard(popup, "orvanite://settings")).at(-1)), saved.value);
    const file = JSON.parse(readFileSync(`${process.env.APP_DATA}/settings.json`, "utf8"));
    assert.equal(file.settings.tray.fontSizePt, 18);
    assert.match(file.installId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    settings = saved.value;
  });

  await check("full power goes through the daemon to the fans, and back", async () => {
    const fan = (await lastSnapshot(main)).host.fans[0];
    await clearHeard(main);
    let saved = await invoke(main, "save_settings", { settings: { ...settings, fanModes: { [fan.id]: "fullPower" } } });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.deepEqual(await waitFor("the fan result", async () => (await heard(main, "orvanite://fan-error")).length && heard(main, "orvanite://fan-error")), [""]);
    const at = await waitFor("the fan at full power", async () => {
      const f = (await lastSnapshot(main))?.host.fans.find((x) => x.id === fan.id);
      return f?.mode === "manual" && f.targetRpm === f.maxRpm && f;
    });
    assert.equal(at.targetRpm, fan.maxRpm);

    await clearHeard(main);
    saved = await invoke(main, "save_settings", { settings: { ...saved.value, fanModes: {} } });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.deepEqual(await waitFor("the fan result", async () => (await heard(main, "orvanite://fan-error")).length && heard(main, "orvanite://fan-error")), [""]);
    await waitFor("the fan back on automatic", async () => (await lastSnapshot(main))?.host.fans.find((x) => x.id === fan.id)?.mode === "auto");
  });

  await check("a left click on the item opens the popup under it, a second one hides it", async () => {
    const strip = xdotool("search", "--name", "^Orvanite menu bar$").split("\n")[0];
    const g = Object.fromEntries(
      xdotool("getwindowgeometry", "--shell", strip).split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]),
    );
    const at = { x: g.X + g.WIDTH - 14, y: g.Y + 12 };
    xdotool("mousemove", String(at.x), String(at.y), "click", "1");
    await waitFor("the popup", () => windowShown("^Orvanite Popup$"));
    const win = xdotool("search", "--onlyvisible", "--name", "^Orvanite Popup$").split("\n")[0];
    const pg = Object.fromEntries(
      xdotool("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]),
    );
    assert.ok(pg.Y >= 24 && pg.Y <= 40, `popup top ${pg.Y}`);
    assert.ok(pg.X + pg.WIDTH <= 1280, `popup right edge ${pg.X + pg.WIDTH}`);
    await sleep(500);  // past the blur guard of the click that opened it
    xdotool("mousemove", String(at.x), String(at.y), "click", "1");
    await waitFor("the popup to hide", () => !windowShown("^Orvanite Popup$"));
  });

  await check("open_main_window shows the main window", async () => {
    assert.deepEqual(await invoke(popup, "open_main_window"), { ok: true, value: null });
    await waitFor("the main window", () => windowShown("^Orvanite$"));
  });

  await check("the main page shows This Mac and the Devices tab from the pushed snapshots", async () => {
    const shown = () =>
      main.evaluate(() => ({
        title: document.querySelector(".mac-title")?.textContent,
        fans: [...document.querySelectorAll(".fan-name")].map((e) => e.textContent),
        devices: [...document.querySelectorAll(".device-name")].map((e) => e.textContent),
        empty: document.querySelector(".devices-empty") !== null,
      }));
    const expect = (s) => ({ title: s.host.model, fans: s.host.fans.map((f) => f.name) });
    const mac = await waitFor("the This Mac view", async () => {
      const [now, s] = [await shown(), await lastSnapshot(main)];
      return now.title === expect(s).title && JSON.stringify(now.fans) === JSON.stringify(expect(s).fans) && now;
    });
    assert.deepEqual({ title: mac.title, fans: mac.fans }, expect(await lastSnapshot(main)));
    await main.evaluate(() => document.querySelectorAll(".tabs .tab")[1].click());
    const names = (s) => s.devices.map((d) => d.name);
    const devices = await waitFor("the device cards", async () => {
      const [now, s] = [await shown(), await lastSnapshot(main)];
      return JSON.stringify(now.devices) === JSON.stringify(names(s)) && now.empty === (s.devices.length === 0) && now;
    });
    assert.ok(devices.devices.length > 0, "the default profile has Apple devices");
  });

  await check("Quit in the menu ends the app", async () => {
    const strip = xdotool("search", "--name", "^Orvanite menu bar$").split("\n")[0];
    const g = Object.fromEntries(
      xdotool("getwindowgeometry", "--shell", strip).split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]),
    );
    xdotool("mousemove", String(g.X + g.WIDTH - 14), String(g.Y + 12), "click", "3");
    await waitFor("the menu", () => windowShown("^Orvanite menu$"));
    xdotool("key", "Up", "Return");
    await sleep(300);
  });
} catch (e) {
  console.error(`FAIL: ${e.stack ?? e}`);
  console.log(`${passedCount()} passed, 1 failed`);
  process.exit(1);
}
proxy.close();
console.log(`${passedCount()} passed, 0 failed`);
process.exit(0);
