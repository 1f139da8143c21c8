// Drives the real orvanite over the DevTools protocol and the X server, with
// the real SMC helper behind it: commands, pushed snapshots, settings saved
// to the file, fans set to full power and back through the daemon, the popup
// under the menu-bar item, what the page may reach, the layout of its
// dialogs, panels and drag ghosts, and the menu's Launch at Login and Quit.
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import assert from "node:assert/strict";
import { chromium, evaluateBare, relay, sleep, waitFor, xdotool, windowShown, check, passedCount } from "./harness.mjs";

const port = process.env.PORT;

const version = await waitFor("the DevTools endpoint", () =>
  fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(2000) }).then((r) => r.ok && r.json()),
);
// The hidden windows' documents are hidden: they draw nothing, and hold back
// what they would draw until they are shown.
const hiddenAtStart = await waitFor("both pages loaded", async () => {
  const seen = await evaluateBare(port, "window.__ORVANITE__ ? [window.__ORVANITE__.label, document.visibilityState] : null");
  return seen.length >= 2 && seen.every(Boolean) && seen;
});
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

// Where a click reaches the menu-bar item: the right end of the strip.
function itemPoint() {
  const strip = xdotool("search", "--name", "^Orvanite menu bar$").split("\n")[0];
  const g = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", strip).split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]),
  );
  return { x: g.X + g.WIDTH - 14, y: g.Y + 12 };
}

try {
  await check("both windows start hidden, and so do their documents", async () => {
    assert.deepEqual(Object.keys(byLabel).sort(), ["main", "popup"]);
    assert.deepEqual(hiddenAtStart.sort(), [["main", "hidden"], ["popup", "hidden"]]);
    assert.equal(windowShown("^Orvanite$"), false);
    assert.equal(windowShown("^Orvanite Popup$"), false);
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

  await check("a left click on the item opens the popup under it, a second one hides it", async () => {
    const at = itemPoint();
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

  await check("the poll threads push snapshots and titles to every shown page", async () => {
    // A hidden window's page is sent only the newest, when it is shown: the
    // popup is opened for this check and closed after it.
    const at = itemPoint();
    xdotool("mousemove", String(at.x), String(at.y), "click", "1");
    await waitFor("the popup", () => windowShown("^Orvanite Popup$"));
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
    await sleep(500);  // past the blur guard of the click that opened it
    xdotool("mousemove", String(at.x), String(at.y), "click", "1");
    await waitFor("the popup to hide", () => !windowShown("^Orvanite Popup$"));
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

  // Without a GPU every frame that moves is drawn and copied on the
  // processor, so there the page moves as under reduced motion.
  await check("composited in software, the charging battery and the live figures show without moving", async () => {
    await main.evaluate(() => document.querySelectorAll(".tabs .tab")[0].click());
    await waitFor("the charging battery", () => main.evaluate(() => document.querySelector(".battery-viz.is-charging") !== null));
    const moving = await main.evaluate(async () => {
      const seen = new Set();
      // Long enough for two snapshots, whose figures would otherwise slide.
      for (const end = performance.now() + 2500; performance.now() < end; await new Promise((r) => setTimeout(r, 50)))
        for (const a of document.getAnimations()) seen.add(a.animationName ?? a.transitionProperty);
      return [...seen];
    });
    assert.deepEqual(moving, []);
  });

  await check("the page reads no local file and evaluates no text as code", async () => {
    for (const page of [main, popup]) {
      const got = await page.evaluate(async () => {
        const fetched = await fetch("file:///etc/passwd").then((r) => r.text(), (e) => `refused: ${e.name}`);
        const xhr = await new Promise((resolve) => {
          const x = new XMLHttpRequest();
          x.onload = () => resolve(x.responseText);
          x.onerror = () => resolve("refused");
          try {
            x.open("GET", "file:///etc/passwd");
            x.send();
          } catch (e) {
            resolve(`refused: ${e.name}`);
          }
        });
        // From a task of the page's own: DevTools' evaluation may run eval itself.
        const evaluated = await new Promise((resolve) =>
          setTimeout(() => {
            const out = [];
            for (const run of [() => eval("1 + 1"), () => new Function("return 2")()]) {
              try {
                out.push(run());
              } catch (e) {
                out.push(e.name);
              }
            }
            resolve(out);
          }, 0),
        );
        return { fetched, xhr, evaluated };
      });
      assert.deepEqual(got, { fetched: "refused: TypeError", xhr: "refused", evaluated: ["EvalError", "EvalError"] });
    }
  });

  await check("the main window stays on the app's own page; web links go to the browser", async () => {
    const hits = [];
    const server = http.createServer((req, res) => {
      hits.push(req.url);
      res.end("<!doctype html><title>elsewhere</title>");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const elsewhere = `http://127.0.0.1:${server.address().port}`;
    try {
      await main.evaluate((u) => {
        location.href = `${u}/assigned`;
      }, elsewhere);
      const cdp = await main.context().newCDPSession(main);
      await cdp.send("Page.navigate", { url: `${elsewhere}/navigated` });
      await main.evaluate((u) => {
        const a = Object.assign(document.createElement("a"), { href: `${u}/clicked` });
        document.body.append(a);
        a.click();
        a.remove();
        return [
          window.open("https://example.com/opened?a=1&b=2", "_blank", "noopener,noreferrer"),
          window.open("file:///etc/passwd"),
        ];
      }, elsewhere);
      // Each URL goes to its own opener process: their order is not fixed.
      const wanted = [`${elsewhere}/clicked`, "https://example.com/opened?a=1&b=2"];
      const opened = await waitFor("the opener", () => {
        const lines = existsSync(process.env.OPENED) ? readFileSync(process.env.OPENED, "utf8").trim().split("\n") : [];
        return wanted.every((u) => lines.includes(u)) && lines;
      });
      // The engine reports a script's navigation as a followed link; only
      // the one typed in (here: by DevTools) and the local file go nowhere.
      assert.deepEqual(opened.filter((u) => !wanted.includes(u)), [`${elsewhere}/assigned`]);
      assert.equal(await main.evaluate(() => location.href), "app://localhost/index.html");
      assert.deepEqual(hits, []);
      assert.equal((await invoke(main, "list_tray_metrics")).ok, true);
    } finally {
      server.close();
    }
  });

  // The announcement service answers with one warning that links out and
  // one update notice; the page asks it again after a reload.
  const linked = "https://example.com/notice?id=7&lang=en";
  await main.route("**/v1/databases/**", (route) =>
    route.fulfill({
      status: 200,
      contentType: "application/json",
      body: JSON.stringify({
        total: 2,
        documents: [
          { $id: "notice-7", titleEn: "Fan firmware notice", bodyEn: "Read before updating.", severity: "warning",
            publishedAt: "2026-01-02T00:00:00.000+00:00", url: linked },
          { $id: "update-30", titleEn: "Update 0.1.0-alpha.30 ready", bodyEn: "What changed", type: "update",
            publishedAt: "2026-01-01T00:00:00.000+00:00" },
        ],
      }),
    }),
  );
  await main.reload();
  const settingsNow = async () => (await invoke(main, "get_settings")).value;
  const save = async (settings) => {
    const saved = await invoke(main, "save_settings", { settings });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    return saved.value;
  };

  await check("an announcement's link opens in the browser through the opener", async () => {
    await waitFor("the banner", () => main.evaluate(() => document.querySelector(".notif-banner-link") !== null));
    await main.evaluate(() => document.querySelector(".notif-banner-link").click());
    await waitFor("the opener", () => readFileSync(process.env.OPENED, "utf8").trim().split("\n").includes(linked));
    assert.equal(await main.evaluate(() => location.href), "app://localhost/index.html");
  });

  await check("the changelog covers the window above the open notification panel, in every design, glass on and off", async () => {
    const base = await settingsNow();
    for (const design of ["glass", "densePro", "refined", "soft", "pulse"]) {
      for (const glass of [true, false]) {
        const what = `${design}, glass ${glass ? "on" : "off"}`;
        await save({ ...base, design, softGlass: glass });
        await waitFor(`the page in ${what}`, () =>
          main.evaluate(([d, g]) => {
            const app = document.querySelector(".app");
            return app.dataset.design === d && app.dataset.glass === g;
          }, [design, glass ? "1" : "0"]),
        );
        await main.evaluate(() => document.querySelector(".notif-panel") || document.querySelector(".notif-bell").click());
        await waitFor("the changelog button", () => main.evaluate(() => document.querySelector(".notif-changelog") !== null));
        await main.evaluate(() => document.querySelector(".notif-changelog").click());
        const got = await waitFor("the dialog", () =>
          main.evaluate(() => {
            const box = (sel) => {
              const r = document.querySelector(sel)?.getBoundingClientRect();
              return r && { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
            };
            const close = document.querySelector(".changelog-head button");
            if (!close) return null;
            const c = close.getBoundingClientRect();
            const panel = document.querySelector(".notif-panel");
            return {
              window: { w: innerWidth, h: innerHeight },
              backdrop: box(".changelog-backdrop"),
              dialog: box(".changelog-dialog"),
              head: box(".changelog-head"),
              closeOnTop: document.elementFromPoint(c.x + c.width / 2, c.y + c.height / 2) === close,
              close: { x: c.x + c.width / 2, y: c.y + c.height / 2 },
              panelOpen: panel !== null,
              panelBackground: panel && getComputedStyle(panel).backgroundColor,
            };
          }),
        );
        assert.deepEqual(got.window, { w: 1000, h: 780 }, what);
        assert.deepEqual(got.backdrop, { x: 0, y: 0, w: 1000, h: 780 }, what);
        const { dialog, head } = got;
        assert.ok(head.y >= 0 && head.x >= 0 && head.x + head.w <= 1000 && head.y + head.h <= 780, `${what}: ${JSON.stringify(head)}`);
        assert.ok(Math.abs(dialog.x + dialog.w / 2 - 500) <= 1 && Math.abs(dialog.y + dialog.h / 2 - 390) <= 1, `${what}: ${JSON.stringify(dialog)}`);
        assert.equal(got.closeOnTop, true, `${what}: the close button is covered`);
        assert.equal(got.panelOpen, true, what);
        assert.match(got.panelBackground, /^rgb\(/, `${what}: the notification panel is see-through`);
        // A real click at the close button closes the dialog and leaves the panel.
        await main.mouse.click(got.close.x, got.close.y);
        await waitFor("the dialog to close", () => main.evaluate(() => document.querySelector(".changelog-backdrop") === null));
        assert.equal(await main.evaluate(() => document.querySelector(".notif-panel") !== null), true, what);
      }
    }
    await save(base);
    await main.keyboard.press("Escape");
  });

  await check("drag ghosts sit 12 px right of and below the pointer with the glass effect on", async () => {
    const base = await settingsNow();
    await save({ ...base, design: "glass", softGlass: true });
    const tab = (i) => main.evaluate((n) => document.querySelectorAll(".tabs .tab")[n].click(), i);
    for (const [i, from, ghost] of [
      [2, ".popup-root.is-preview [data-drop-id]", ".popup-ghost"],
      [3, ".tray-row .editor-handle", ".tray-ghost"],
    ]) {
      await tab(i);
      const at = await waitFor(`the element to drag in tab ${i}`, () =>
        main.evaluate((sel) => {
          const r = document.querySelector(sel)?.getBoundingClientRect();
          return r && { x: Math.round(r.x + Math.min(20, r.width / 2)), y: Math.round(r.y + Math.min(10, r.height / 2)) };
        }, from),
      );
      await main.mouse.move(at.x, at.y);
      await main.mouse.down();
      await main.mouse.move(at.x + 20, at.y + 30, { steps: 4 });
      const seen = await waitFor("the ghost", () =>
        main.evaluate((sel) => {
          const r = document.querySelector(sel)?.getBoundingClientRect();
          return r && { x: Math.round(r.x), y: Math.round(r.y) };
        }, ghost),
      );
      await main.mouse.up();
      assert.deepEqual(seen, { x: at.x + 20 + 12, y: at.y + 30 + 12 }, ghost);
    }
    await tab(0);
  });

  // A drag under the X server's own pointer runs through the toolkit's
  // native drag loop, as a user's does (the protocol's synthetic drags
  // bypass it). Each drag here is released with the same X request that
  // brings the pointer onto the target row: no pause over the row.
  await check("a list drag released as the pointer reaches a row drops there", async () => {
    await main.evaluate(() => document.querySelectorAll(".tabs .tab")[2].click());
    await waitFor("the widget list", () => main.evaluate(() => document.querySelectorAll(".editor-row").length === 11));
    const win = xdotool("search", "--onlyvisible", "--name", "^Orvanite$").split("\n")[0];
    const g = Object.fromEntries(
      xdotool("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]),
    );
    // Where the page sits on the screen: the X pointer's page position.
    await main.evaluate(() => {
      window.__pointer = null;
      addEventListener("mousemove", (e) => (window.__pointer = { x: e.clientX, y: e.clientY }));
      window.__dnd = [];
      for (const t of ["dragstart", "dragenter", "dragover", "drop", "dragend"])
        addEventListener(t, (e) => window.__dnd.push(`${t}:${e.target.closest?.(".editor-row")?.dataset.id ?? e.target.nodeName}`), true);
    });
    xdotool("mousemove", String(g.X + 300), String(g.Y + 300));
    const seen = await waitFor("the pointer in the page", () => main.evaluate(() => window.__pointer));
    const off = { x: g.X + 300 - seen.x, y: g.Y + 300 - seen.y };
    const rows = () => main.evaluate(() => [...document.querySelectorAll(".editor-row")].map((r) => r.dataset.id));
    const centre = (sel) =>
      main.evaluate((q) => {
        const r = document.querySelector(q).getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      }, sel);
    const at = (p) => [String(Math.round(p.x + off.x)), String(Math.round(p.y + off.y))];
    // Up and down; fanRpm and network stay out, since the save keeps them paired.
    for (const [from, to] of [[4, 0], [1, 6], [7, 3]]) {
      const before = await rows();
      const movable = before.filter((id) => id !== "fanRpm" && id !== "network");
      const [source, target] = [movable[from], movable[to]];
      await main.evaluate(() => (window.__dnd.length = 0));
      const handle = await centre(`.editor-row[data-id="${source}"] .editor-handle`);
      const onto = await centre(`.editor-row[data-id="${target}"] .editor-name`);
      xdotool("mousemove", ...at(handle), "mousedown", "1");
      xdotool("mousemove", ...at({ x: handle.x + 4, y: handle.y + 6 }), "mousemove", ...at({ x: handle.x + 8, y: handle.y + 14 }));
      await waitFor("the drag to start", () => main.evaluate((id) => window.__dnd.includes(`dragstart:${id}`), source));
      xdotool("mousemove", ...at(onto), "mouseup", "1");
      await waitFor("the drag to end", () => main.evaluate(() => window.__dnd.some((e) => e.startsWith("dragend"))));
      const want = before.filter((id) => id !== source);
      want.splice(want.indexOf(target), 0, source);
      const events = await main.evaluate(() => window.__dnd.filter((e) => !e.startsWith("dragover")).join(" "));
      const order = await waitFor(`${source} dropped before ${target} (${events})`, async () => {
        const now = (await settingsNow()).popup.order;
        return JSON.stringify(now) === JSON.stringify(want) && now;
      }, 50);
      assert.deepEqual(await rows(), order);
    }
    await main.evaluate(() => document.querySelectorAll(".tabs .tab")[0].click());
  });

  await check("the document's language follows the page language", async () => {
    const base = await settingsNow();
    await save({ ...base, locale: "tr" });
    await main.evaluate(() => document.querySelectorAll(".tabs .tab")[4].click());
    for (const page of [main, popup]) await waitFor("lang tr", () => page.evaluate(() => document.documentElement.lang === "tr"));
    // Upper case in Turkish keeps the dot of the i.
    const heading = await waitFor("the devices heading", () =>
      main.evaluate(() => [...document.querySelectorAll(".panel-title")].map((h) => h.innerText).find((t) => t.startsWith("C"))),
    );
    assert.equal(heading, "C\u0130HAZLAR");
    await save({ ...base, locale: "en" });
    for (const page of [main, popup]) await waitFor("lang en", () => page.evaluate(() => document.documentElement.lang === "en"));
  });

  await check("the poll-interval field keeps what is typed and applies the range when left", async () => {
    const field = 'input[type="number"]';
    const typed = async (text) => {
      await main.focus(field);
      await main.evaluate((sel) => document.querySelector(sel).select(), field);
      if (text === "") await main.keyboard.press("Backspace");
      else await main.keyboard.type(text);
      return main.evaluate((sel) => {
        const f = document.querySelector(sel);
        return { value: f.value, bad: f.validity.badInput };
      }, field);
    };
    const stored = () => JSON.parse(readFileSync(`${process.env.APP_DATA}/settings.json`, "utf8")).settings.pollIntervalMs;
    const shown = () => main.evaluate((sel) => document.querySelector(sel).value, field);
    await waitFor("the field", () => main.evaluate((sel) => document.querySelector(sel) !== null, field));
    // The native side stores whole milliseconds only: a fraction left in the
    // field must not stay shown over the value that was kept.
    await typed("750.5");
    await main.keyboard.press("Tab");
    const held = await waitFor("the field to show the stored interval", async () => {
      const [now, kept] = [await shown(), stored()];
      return now === String(kept) && now;
    });
    assert.equal(held, "751");
    assert.deepEqual(await typed("750.5"), { value: "750.5", bad: false });
    assert.deepEqual(await typed(""), { value: "", bad: false });
    assert.deepEqual(await typed("9e2"), { value: "9e2", bad: false });
    await main.keyboard.press("Tab");
    await waitFor("900 stored", () => stored() === 900);
    assert.equal(await shown(), "900");
    await typed("1500");
    await main.keyboard.press("Enter");
    await waitFor("1000 stored", () => stored() === 1000);
    assert.equal(await shown(), "1000");
  });

  await check("Launch at Login from the menu survives the next change of a setting", async () => {
    const file = () => JSON.parse(readFileSync(`${process.env.APP_DATA}/settings.json`, "utf8")).settings;
    assert.equal(file().launchAtLogin, false);
    const strip = xdotool("search", "--name", "^Orvanite menu bar$").split("\n")[0];
    const g = Object.fromEntries(
      xdotool("getwindowgeometry", "--shell", strip).split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]),
    );
    xdotool("mousemove", String(g.X + g.WIDTH - 14), String(g.Y + 12), "click", "3");
    await waitFor("the menu", () => windowShown("^Orvanite menu$"));
    xdotool("key", "Down", "Down", "Down", "Return");
    await waitFor("launch at login stored", () => file().launchAtLogin === true && existsSync(process.env.AUTOSTART));

    await main.evaluate(() => document.querySelectorAll(".tabs .tab")[4].click());
    await waitFor("the swatch", () => main.evaluate(() => document.querySelector('button[aria-label="#8a5a3d"]') !== null));
    await main.evaluate(() => document.querySelector('button[aria-label="#8a5a3d"]').click());
    await waitFor("the accent stored", () => file().accentColor === "#8a5a3d");
    assert.equal(file().launchAtLogin, true);
    // The page brings the login item in line with what was stored, in
    // calls queued behind its save: let a few more round trips pass.
    for (let i = 0; i < 5; i++) await invoke(main, "plugin:autostart|is_enabled");
    assert.equal(existsSync(process.env.AUTOSTART), true);
    assert.equal(await main.evaluate(() => document.querySelector('input[type="checkbox"]') && [...document.querySelectorAll("label.check")].some((l) => l.textContent.includes("Launch at login") && l.querySelector("input").checked)), true);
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
