// Drives the framework's test application over the DevTools protocol and the
// X server: windows, pages from the embedded assets, commands, events, the
// menu-bar strip.
import { existsSync, readFileSync } from "node:fs";
import assert from "node:assert/strict";
import { chromium, relay, sleep, waitFor, xdotool, windowShown, check, passedCount } from "./harness.mjs";

import { serve, signFile } from "./update-fixture.mjs";

const port = process.env.PORT;

const step = (what) => console.error(`.. ${what}`);
step("endpoint");
const version = await waitFor("the DevTools endpoint", () =>
  fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(2000) }).then((r) => r.ok && r.json()),
);
step("relay");
const proxy = await relay(version.webSocketDebuggerUrl);
step("connect");
const browser = await chromium.connectOverCDP(proxy.url, { timeout: 30000 });
step("pages");
const pages = await waitFor("both pages", () => {
  const all = browser.contexts().flatMap((c) => c.pages());
  return all.length >= 2 && all;
});
const byLabel = {};
step("labels");
for (const page of pages) {
  const label = await waitFor("the window label", () => page.evaluate(() => window.__ORVANITE__?.label));
  byLabel[label] = page;
}
const { main, popup } = byLabel;
const invoke = (page, command, args) =>
  page.evaluate(
    ([c, a]) =>
      window.__ORVANITE__.invoke(c, a).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    [command, args],
  );
// Every page collects the events it hears.
for (const page of [main, popup]) {
  await page.evaluate(() => {
    window.__heard = [];
    for (const name of ["e2e://event", "e2e://text", "e2e://latest", "e2e://tray-click", "e2e://menu", "framework://theme-changed"])
      window.__ORVANITE__.listen(name, (e) => window.__heard.push(e));
  });
}
const heard = (page, name) => page.evaluate((n) => window.__heard.filter((e) => e.event === n).map((e) => e.payload), name);

try {
  await check("two windows, labelled main and popup", async () => {
    assert.deepEqual(Object.keys(byLabel).sort(), ["main", "popup"]);
  });

  await check("both pages come from the embedded assets", async () => {
    for (const page of Object.values(byLabel)) {
      assert.equal(page.url(), "app://localhost/index.html");
      assert.equal(await page.title(), "Orvanite");
      const script = await page.evaluate(() => [...document.scripts].map((s) => s.src).find((s) => s.includes("/assets/")));
      assert.match(script, /^app:\/\/localhost\/assets\/index-[\w-]+\.js$/);
    }
    // The main window's title bar shows the version and the app icon.
    const shown = await waitFor("the main page to render", () =>
      main.evaluate(() => {
        const icon = document.querySelector(".brand-icon");
        const version = document.querySelector(".app-version")?.textContent;
        return icon?.complete && version && { version, icon: icon.naturalWidth };
      }),
    );
    assert.deepEqual(shown, { version: "v0.1.0-alpha.30", icon: 32 });
  });

  await check("the pages know the engine composites in software", async () => {
    for (const page of [main, popup]) assert.equal(await page.evaluate(() => window.__ORVANITE__.rendering), "software");
  });

  await check("windows have their configured size and flags and start hidden", async () => {
    const r = await invoke(main, "e2e_windows", {});
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(r.value, {
      main: { visible: false, width: 1000, height: 780, decorated: true, resizable: true, alwaysOnTop: false },
      popup: { visible: false, width: 360, height: 300, decorated: false, resizable: false, alwaysOnTop: true },
    });
    // The page may query its own window where the capability grants it.
    assert.deepEqual(await invoke(popup, "plugin:window|is_decorated", {}), { ok: true, value: false });
    const seen = await invoke(main, "e2e_seen_from_worker", {});
    assert.equal(seen.ok, true, JSON.stringify(seen));
    assert.deepEqual([seen.value.main.visible, seen.value.popup.visible], [false, false]);
    assert.deepEqual(seen.value.primary, { width: 1280, height: 800 });
  });

  await check("commands round trip with results and rejections", async () => {
    assert.deepEqual(await invoke(main, "e2e_echo", { text: "hi" }), { ok: true, value: { text: "hi", window: "main" } });
    assert.deepEqual(await invoke(popup, "e2e_echo", { text: "ü" }), { ok: true, value: { text: "ü", window: "popup" } });
    assert.deepEqual(await invoke(main, "e2e_echo", { text: 5 }), {
      ok: false,
      error: "invalid args `text` for command `e2e_echo`: invalid type: integer `5`, expected a string",
    });
    assert.deepEqual(await invoke(main, "nope", {}), { ok: false, error: "command nope not found" });
  });

  await check("an event emitted from a worker reaches every page", async () => {
    const r = await invoke(popup, "e2e_emit", { n: 1, s: "x" });
    assert.equal(r.ok, true, JSON.stringify(r));
    for (const page of [main, popup])
      assert.deepEqual(await waitFor("the event", async () => (await heard(page, "e2e://event")).length && heard(page, "e2e://event")), [
        { n: 1, s: "x" },
      ]);
  });

  await check("JSON text written by the app reaches the page as written, keys in their order", async () => {
    const keys = (v) => [Object.keys(v), Object.keys(v.alpha)];
    const r = await invoke(main, "e2e_text");
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(keys(r.value), [["zeta", "alpha"], ["mid", "first"]]);
    assert.deepEqual(r.value, { zeta: 1, alpha: { mid: [true, null], first: "ü" } });
    for (const page of [main, popup]) {
      const [event] = await waitFor("the text event", async () => (await heard(page, "e2e://text")).length && heard(page, "e2e://text"));
      assert.deepEqual(keys(event), [["zeta", "alpha"], ["mid", "first"]]);
    }
  });

  await check("a hidden window's page gets only the newest of a state event, when it is shown", async () => {
    // Events reach a page in the order they were sent: once the ordinary
    // event sent after them has arrived, any state sent to the page has too.
    const marked = async (page, marker) => {
      assert.equal((await invoke(main, "e2e_emit", { marker })).ok, true);
      await waitFor(`marker ${marker}`, async () => (await heard(page, "e2e://event")).some((e) => e.marker === marker));
    };
    assert.equal((await invoke(main, "e2e_latest", { count: 3 })).ok, true);
    await marked(main, 1);
    await marked(popup, 1);
    for (const page of [main, popup]) assert.deepEqual(await heard(page, "e2e://latest"), []);

    assert.equal((await invoke(main, "e2e_show", { label: "popup" })).ok, true);
    await marked(popup, 2);
    assert.deepEqual(await heard(popup, "e2e://latest"), [3]);
    assert.deepEqual(await heard(main, "e2e://latest"), []);

    // Shown, the page gets every one.
    assert.equal((await invoke(main, "e2e_latest", { count: 2 })).ok, true);
    await marked(popup, 3);
    assert.deepEqual(await heard(popup, "e2e://latest"), [3, 1, 2]);
  });

  await check("a shown window lays out its page at the configured size", async () => {
    for (const [label, size] of [["main", [1000, 780]], ["popup", [360, 300]]]) {
      assert.equal((await invoke(main, "e2e_show", { label })).ok, true);
      const got = await waitFor(`${label} to lay out`, async () => {
        const s = await byLabel[label].evaluate(() => [window.innerWidth, window.innerHeight]);
        return s[0] === size[0] && s[1] === size[1] && s;
      }, 100);
      assert.deepEqual(got, size);
    }
    const r = await invoke(main, "e2e_windows", {});
    assert.equal(r.value.main.visible, true);
    assert.equal(r.value.popup.visible, true);
    const seen = await invoke(main, "e2e_seen_from_worker", {});
    assert.deepEqual([seen.value.main.visible, seen.value.popup.visible], [true, true]);
    assert.deepEqual([seen.value.main.minimized, seen.value.popup.minimized], [false, false]);
  });

  await check("a theme set from the page changes the window's theme and tells its page", async () => {
    const before = await invoke(main, "plugin:window|theme", {});
    const other = before.value === "dark" ? "light" : "dark";
    assert.deepEqual(await invoke(main, "plugin:window|set_theme", { theme: other }), { ok: true, value: null });
    assert.deepEqual(await invoke(main, "plugin:window|theme", {}), { ok: true, value: other });
    assert.equal((await invoke(main, "e2e_seen_from_worker", {})).value.main.theme, other);
    assert.deepEqual(await heard(main, "framework://theme-changed"), [other]);
    assert.deepEqual(await heard(popup, "framework://theme-changed"), []);
    assert.deepEqual(await invoke(main, "plugin:window|set_theme", { theme: "purple" }), {
      ok: false,
      error: "invalid args `theme` for command `plugin:window|set_theme`: unknown variant `purple`, expected `light` or `dark`",
    });
  });

  await check("launch at login from the page writes and removes the login item", async () => {
    const entry = `${process.env.APP_CONFIG}/autostart/Orvanite.desktop`;
    assert.deepEqual(await invoke(main, "plugin:autostart|is_enabled", {}), { ok: true, value: false });
    assert.deepEqual(await invoke(main, "plugin:autostart|enable", {}), { ok: true, value: null });
    assert.deepEqual(await invoke(popup, "plugin:autostart|is_enabled", {}), { ok: true, value: true });
    const exec = readFileSync(entry, "utf8").split("\n").find((l) => l.startsWith("Exec="));
    assert.match(exec, /^Exec=\S*framework_e2e_app --hidden$/);
    assert.deepEqual(await invoke(main, "plugin:autostart|disable", {}), { ok: true, value: null });
    assert.equal(existsSync(entry), false);
  });

  const strip = xdotool("search", "--name", "^Orvanite menu bar$").split("\n")[0];
  const geometry = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", strip).split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]),
  );
  // The item sits at the right end of the strip.
  const at = { x: geometry.X + geometry.WIDTH - 14, y: geometry.Y + 12 };

  await check("a left click on the menu-bar strip raises the click event", async () => {
    assert.equal(geometry.Y, 0);
    assert.equal(geometry.WIDTH, 1280);
    xdotool("mousemove", String(at.x), String(at.y), "click", "1");
    const clicks = await waitFor("the click events", async () => {
      const c = await heard(main, "e2e://tray-click");
      return c.length >= 2 && c;
    });
    assert.deepEqual(
      clicks.map((c) => [c.id, c.button, c.state]),
      [
        ["main", "Left", "Down"],
        ["main", "Left", "Up"],
      ],
    );
    const { rect, position } = clicks[1];
    assert.deepEqual(position, at);
    assert.equal(rect.y, 0);
    assert.equal(rect.height, 24);
    assert.equal(rect.x + rect.width, geometry.WIDTH - 8);
    assert.ok(rect.x <= at.x && at.x < rect.x + rect.width, JSON.stringify(rect));
    // A left click opens no menu.
    await sleep(300);
    assert.equal(windowShown("^Orvanite menu$"), false, "a left click opened the menu");
  });

  await check("a right click opens the menu, whose items report their id", async () => {
    xdotool("mousemove", String(at.x), String(at.y), "click", "3");
    await waitFor("the menu", () => windowShown("^Orvanite menu$"));
    xdotool("key", "Down", "Return");
    assert.deepEqual(await waitFor("the menu event", async () => (await heard(main, "e2e://menu")).length && heard(main, "e2e://menu")), [
      { id: "show" },
    ]);
    const rights = (await heard(main, "e2e://tray-click")).filter((c) => c.button === "Right");
    assert.deepEqual(rights.map((c) => c.state), ["Down"]);
  });

  await check("the updater checks, downloads with progress events, and refuses a package its signature does not cover", async () => {
    const pkg = Buffer.from("orvanite package ".repeat(2000));
    const platform = `linux-${process.arch === "x64" ? "x86_64" : process.arch}`;
    const base = `http://127.0.0.1:${process.env.UPDATE_PORT}`;
    const manifest = {
      version: "0.1.0-alpha.31",
      notes: "Faster fans",
      pub_date: "2026-12-01T00:00:00Z",
      platforms: { [platform]: { url: `${base}/pkg`, signature: signFile(process.env.UPDATE_DIR, pkg) } },
    };
    const routes = { "/latest": Buffer.from(JSON.stringify(manifest)), "/pkg": pkg };
    const server = await serve(process.env.UPDATE_PORT, routes);
    const download = (rid) =>
      main.evaluate(async (rid) => {
        const seen = [];
        const stop = window.__ORVANITE__.listen("updater://download/e2e", (e) => seen.push(e.payload));
        const r = await window.__ORVANITE__.invoke("plugin:updater|download", { rid, onEvent: "e2e" }).then(
          () => ({ ok: true }),
          (error) => ({ ok: false, error }),
        );
        stop();
        return { ...r, seen };
      }, rid);
    try {
      const checked = await invoke(main, "plugin:updater|check", {});
      assert.equal(checked.ok, true, JSON.stringify(checked));
      const { rid, ...update } = checked.value;
      assert.deepEqual(update, {
        currentVersion: "0.1.0-alpha.30",
        version: "0.1.0-alpha.31",
        date: "2026-12-01T00:00:00Z",
        body: "Faster fans",
        rawJson: manifest,
      });
      const got = await download(rid);
      assert.equal(got.ok, true, JSON.stringify(got));
      assert.deepEqual(got.seen[0], { event: "Started", data: { contentLength: pkg.length } });
      assert.deepEqual(got.seen.at(-1), { event: "Finished" });
      const progress = got.seen.slice(1, -1);
      assert.ok(progress.length >= 1 && progress.every((e) => e.event === "Progress"), JSON.stringify(got.seen));
      assert.equal(progress.reduce((n, e) => n + e.data.chunkLength, 0), pkg.length);
      assert.deepEqual(await invoke(main, "plugin:resources|close", { rid }), { ok: true, value: null });
      assert.deepEqual(await invoke(main, "plugin:updater|install", { rid }), { ok: false, error: "resource id is invalid" });

      routes["/pkg"] = Buffer.from("something else entirely");
      const again = await invoke(main, "plugin:updater|check", {});
      const bad = await download(again.value.rid);
      assert.deepEqual([bad.ok, bad.error], [false, "the update signature does not match the package"]);
      assert.deepEqual(await invoke(main, "plugin:updater|install", { rid: again.value.rid }), {
        ok: false,
        error: "the update has not been downloaded",
      });
    } finally {
      server.close();
    }
  });

  await check("the page's exit request ends the application with its status", async () => {
    main.evaluate(() => window.__ORVANITE__.invoke("plugin:process|exit", { code: 7 })).catch(() => {});
    await sleep(200);
  });
} catch (e) {
  console.error(`FAIL: ${e.stack ?? e}`);
  console.log(`${passedCount()} passed, 1 failed`);
  process.exit(1);
}
proxy.close();
console.log(`${passedCount()} passed, 0 failed`);
process.exit(0);
