// Leaving the real orvanite, with the real orvanite-smc-helper behind a
// recording proxy and the simulated SMC read back after every exit: Quit in
// the menu and SIGTERM while a discovery is under way, SIGTERM while every
// tool hangs, SIGINT moments after launch, a second signal during an exit, a
// restart asked by the page; and the commands in call order while the helper
// is slow, and a helper whose listen queue is full. Run by run-orvanite-exit
// inside a private mount namespace (root), under an Xvfb of its own.
import { spawn, execFileSync } from "node:child_process";
import {
  copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync,
} from "node:fs";
import { createServer, Socket } from "node:net";
import assert from "node:assert/strict";
import { chromium, relay, sleep, waitFor, xdotool, windowShown, check, passedCount } from "./harness.mjs";

const { APP, HELPER, SIM_BIN, SNAPSHOT, WORK } = process.env;
const here = new URL(".", import.meta.url).pathname;
const SOCKET = "/var/run/com.quillanmoor.orvanite.smc.sock";
const NOT_INSTALLED = "SMC helper not installed or not running.";
const REQUESTS = `${WORK}/requests`;
const APP_DATA = `${WORK}/data/com.quillanmoor.orvanite`;
// Generous: an exit that waits for a hung tool takes ten seconds or more.
const EXIT_BOUND_MS = 8000;
// Runs of each check that repeats (RUNS=10 for a longer look).
const RUNS = Number(process.env.RUNS ?? 5);

const children = new Set();
function track(child) {
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
});

const exited = (child) =>
  child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve({ code: child.exitCode, signal: child.signalCode })
    : new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

async function withTimeout(promise, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve("timeout"), ms)));
  const out = await Promise.race([promise, late]);
  clearTimeout(timer);
  return out;
}

// The requests the proxy saw, one JSON line each, in arrival order.
const requests = () => readFileSync(REQUESTS, "utf8").split("\n").filter(Boolean);
const cmd = (line) => JSON.parse(line).cmd;

// Tools: the simulated Mac's, or stand-ins in front of them.
function toolDir(kind) {
  const dir = `${WORK}/tools-${kind}`;
  if (existsSync(dir)) return dir;
  mkdirSync(dir);
  const tools = ["system_profiler", "ioreg", "scutil", "sysctl", "xcrun", "hostname", "ideviceinfo"];
  for (const tool of tools) {
    let body;
    if (kind === "hung") body = "exec sleep 3600\n";
    else if (kind === "slow" && tool === "system_profiler") body = `sleep 1.5\nexec "${SIM_BIN}/${tool}" "$@"\n`;
    else continue;
    writeFileSync(`${dir}/${tool}`, `#!/bin/sh\n${body}`);
    chmodSync(`${dir}/${tool}`, 0o755);
  }
  return dir;
}

function appEnv(tools, extra = {}) {
  return {
    ...process.env,
    PATH: `${tools ? `${toolDir(tools)}:` : ""}${SIM_BIN}:${process.env.PATH}`,
    XDG_DATA_HOME: `${WORK}/data`,
    XDG_CONFIG_HOME: `${WORK}/config`,
    XDG_RUNTIME_DIR: `${WORK}/runtime`,
    QT_QPA_PLATFORM: "xcb",
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
    NO_AT_BRIDGE: 1,
    QTWEBENGINE_CHROMIUM_FLAGS: "--no-sandbox --disable-gpu",
    QTWEBENGINE_DISABLE_SANDBOX: 1,
    ...extra,
  };
}

let appRuns = 0;
function startApp(tools, extra) {
  const log = `${WORK}/app-${++appRuns}.log`;
  const child = track(spawn(APP, [], { env: appEnv(tools, extra), stdio: ["ignore", "pipe", "pipe"] }));
  const chunks = [];
  child.stdout.on("data", (d) => chunks.push(d));
  child.stderr.on("data", (d) => chunks.push(d));
  child.on("exit", () => writeFileSync(log, Buffer.concat(chunks)));
  child.output = () => Buffer.concat(chunks).toString().split("\n").filter((l) => l && !l.startsWith("  *")).slice(-20).join("\n");
  return child;
}

// The main window's page of the app whose DevTools server is on `port`,
// once the bridge is there; `unlike` skips a browser that answered before.
async function connectPage(port, unlike) {
  const version = await waitFor("the DevTools endpoint", () =>
    fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(2000) })
      .then((r) => r.ok && r.json())
      .then((v) => v && v.webSocketDebuggerUrl !== unlike && v),
  );
  const devtools = await relay(version.webSocketDebuggerUrl);
  const browser = await chromium.connectOverCDP(devtools.url);
  const page = await waitFor("the main page", async () => {
    for (const p of browser.contexts().flatMap((c) => c.pages())) {
      if ((await p.evaluate(() => window.__ORVANITE__?.label).catch(() => null)) === "main") return p;
    }
    return null;
  });
  return { page, browser, devtools, endpoint: version.webSocketDebuggerUrl };
}

// The app with the simulated Mac's tools and its main page.
async function startAppWithPage() {
  const port = await new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const app = startApp(null, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` });
  return { app, port, ...(await connectPage(port)) };
}

// A process as /proc has it: its parent, and its start time, which tells it
// from a later process with the same id.
function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { pid, ppid: Number(fields[1]), start: fields[19] };
  } catch {
    return null;
  }
}
function descendants(root) {
  const all = readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number).map(procStat).filter(Boolean);
  const out = [];
  for (let grew = true, seen = new Set([root]); grew; ) {
    grew = false;
    for (const p of all)
      if (!seen.has(p.pid) && seen.has(p.ppid)) {
        seen.add(p.pid);
        out.push(p);
        grew = true;
      }
  }
  return out;
}
const alive = (p) => procStat(p.pid)?.start === p.start;
// The sockets and pipes a process holds, by descriptor.
function socketsAndPipes(pid) {
  const out = new Map();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (/^(socket|pipe):/.test(target)) out.set(Number(fd), target);
    } catch {}
  }
  return out;
}

// The fan as the simulated SMC has it now, read by a process of its own.
function fan0() {
  const out = execFileSync(SNAPSHOT, [], { env: appEnv(null), encoding: "utf8" });
  return JSON.parse(out).host.fans.find((f) => f.id === 0);
}

let helper;
// The real helper in a mount namespace of its own, behind the proxy on the
// socket path the app knows.
async function startHelperBehindProxy() {
  helper = track(spawn("unshare", ["-m", "sh", "-c", `mount -t tmpfs helper-run /run && exec "${HELPER}"`], {
    stdio: ["ignore", "ignore", "inherit"],
  }));
  const upstream = `/proc/${helper.pid}/root/run/${SOCKET.split("/").at(-1)}`;
  await waitFor("the helper", () => existsSync(upstream));
  writeFileSync(REQUESTS, "");
  const proxy = track(spawn("node", [`${here}/helper-proxy.mjs`, SOCKET, upstream, REQUESTS], { stdio: "inherit" }));
  await waitFor("the proxy", () => existsSync(SOCKET));
  return proxy;
}

// Quit in the menu of the item at the right end of the strip.
function menu(keys) {
  const strip = xdotool("search", "--name", "^Orvanite menu bar$").split("\n")[0];
  const g = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", strip).split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]),
  );
  xdotool("mousemove", String(g.X + g.WIDTH - 14), String(g.Y + 12), "click", "3");
  return waitFor("the menu", () => windowShown("^Orvanite menu$")).then(() => xdotool("key", ...keys));
}

// What every exit must leave: status 0, at least one "restoreAllAuto" since
// `mark`, nothing after the last one, and fan 0 automatic.
async function checkExit(what, app, mark, started) {
  const ended = await withTimeout(exited(app), 60000);
  const ms = Date.now() - started;
  if (ended === "timeout") {
    app.kill("SIGKILL");
    assert.fail(`${what}: the app had not ended after 60 s\n${app.output()}`);
  }
  assert.deepEqual(ended, { code: 0, signal: null }, `${what}: exit\n${app.output()}`);
  const after = requests().slice(mark);
  const last = after.map(cmd).lastIndexOf("restoreAllAuto");
  assert.ok(last >= 0, `${what}: no restoreAllAuto after the signal: ${after.join(" ")}`);
  assert.deepEqual(after.slice(last + 1), [], `${what}: requests after the last restoreAllAuto`);
  const fan = fan0();
  assert.equal(fan.mode, "auto", `${what}: fan 0 after exit: ${JSON.stringify(fan)}`);
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const summary = (xs) => `median ${median(xs)} ms, worst ${Math.max(...xs)} ms`;

// A run with fan 0 at full power from the settings file and the main window
// open, ended by `end` a varying moment into the device poll's cycle.
async function fullPowerRun(tools, run, end) {
  const app = startApp(tools);
  const mark = requests().length;
  await waitFor("full power and a heartbeat", () => {
    const seen = requests().slice(mark).map(cmd);
    return seen.includes("setTarget") && seen.includes("heartbeat");
  }, 600);
  await menu(["Down", "Return"]);
  await waitFor("the main window", () => windowShown("^Orvanite$"));
  await sleep((run % 5) * 300);
  const quitMark = requests().length;
  const started = Date.now();
  await end(app);
  return checkExit(`run ${run}`, app, quitMark, started);
}

// ONLY=<regular expression> runs the checks whose names match it.
const only = process.env.ONLY ? new RegExp(process.env.ONLY) : null;
const checkIf = (name, fn) => (only && !only.test(name) ? undefined : check(name, fn));

const settingsTemplate = `${WORK}/settings.json`;
const useTemplate = () => copyFileSync(settingsTemplate, `${APP_DATA}/settings.json`);

try {
  const proxy = await startHelperBehindProxy();

  // The settings every run starts from: fan 0 at full power, saved by the app.
  {
    const { app, page, browser, devtools } = await startAppWithPage();
    const saved = await page.evaluate(async () => {
      const s = await window.__ORVANITE__.invoke("get_settings", {});
      return window.__ORVANITE__.invoke("save_settings", { settings: { ...s, fanModes: { 0: "fullPower" } } });
    });
    assert.deepEqual(saved.fanModes, { 0: "fullPower" });
    await browser.close().catch(() => {});
    devtools.close();
    app.kill("SIGTERM");
    await exited(app);
    copyFileSync(`${APP_DATA}/settings.json`, settingsTemplate);
  }

  // EXIT_TOOLS=idle|slow|hung: the tools of the runs below (to time Quit
  // with other tools; the checks' names stay).
  const exitTools = { idle: null, slow: "slow", hung: "hung" }[process.env.EXIT_TOOLS ?? "slow"];
  const times = {};
  for (const [name, end] of [
    ["Quit in the menu", () => menu(["Up", "Return"])],
    ["SIGTERM", (app) => app.kill("SIGTERM")],
  ]) {
    await checkIf(`${name} with the main window open and a discovery of 1.5 s: nothing after the last restoreAllAuto, fan automatic (10 runs)`, async () => {
      times[name] = [];
      for (let run = 0; run < 10; run++) {
        useTemplate();
        times[name].push(await fullPowerRun(exitTools, run, end));
      }
    });
  }

  await checkIf("SIGTERM while every tool hangs: the app ends at once, fan automatic", async () => {
    times.hung = [];
    for (let run = 0; run < 3; run++) {
      useTemplate();
      const app = startApp("hung");
      const mark = requests().length;
      await waitFor("full power and a heartbeat", () => {
        const seen = requests().slice(mark).map(cmd);
        return seen.includes("setTarget") && seen.includes("heartbeat");
      }, 600);
      await sleep(1000 + run * 500);
      const quitMark = requests().length;
      const started = Date.now();
      app.kill("SIGTERM");
      const ms = await checkExit(`hung run ${run}`, app, quitMark, started);
      assert.ok(ms < EXIT_BOUND_MS, `hung run ${run}: the app took ${ms} ms to end`);
      times.hung.push(ms);
    }
  });

  await checkIf("SIGINT 0.5, 1.0 and 1.5 s after launch restores the fans every time", async () => {
    for (const delay of [500, 1000, 1500, 500, 1000, 1500]) {
      useTemplate();
      // The fan is at full power before the app starts; the daemon's watchdog
      // would take 20 s to notice, so only the app's restore can return it.
      const mark = requests().length;
      const direct = await new Promise((resolve, reject) => {
        const c = new Socket();
        c.connect(SOCKET, () => c.write('{"cmd":"setTarget","id":0,"rpm":5779}\n'));
        c.on("data", (d) => (resolve(d.toString()), c.end()));
        c.on("error", reject);
      });
      assert.match(direct, /"ok":true/);
      assert.equal(fan0().mode, "manual");
      const app = startApp(null);
      await sleep(delay);
      const started = Date.now();
      app.kill("SIGINT");
      await checkExit(`SIGINT after ${delay} ms`, app, mark + 1, started);
    }
  });

  // A second ending signal while the app is on its way out changes nothing.
  for (const [name, end] of [
    ["Quit in the menu, then SIGTERM within 100 ms", async (app, run) => {
      await menu(["Up", "Return"]);
      await sleep((run * 37) % 100);
      app.kill("SIGTERM");
    }],
    ["two SIGTERMs 5 ms apart", async (app) => {
      app.kill("SIGTERM");
      await sleep(5);
      app.kill("SIGTERM");
    }],
  ]) {
    await checkIf(`${name}: status 0, nothing after the last restoreAllAuto, fan automatic (${RUNS} runs)`, async () => {
      for (let run = 0; run < RUNS; run++) {
        useTemplate();
        await fullPowerRun(exitTools, run, (app) => end(app, run));
      }
    });
  }

  // The helper stopped for a moment: every command waits its turn.
  const helperSlowFor = async (ms, during) => {
    helper.kill("SIGSTOP");
    const resumed = sleep(ms).then(() => helper.kill("SIGCONT"));
    try {
      return await during();
    } finally {
      await resumed;
    }
  };
  const storedSettings = () => JSON.parse(readFileSync(`${APP_DATA}/settings.json`, "utf8")).settings;

  await checkIf(`a save that changes a fan, then one that changes the interval, with the helper slow: the page ends showing what is stored (${RUNS} runs)`, async () => {
    for (let run = 0; run < RUNS; run++) {
      rmSync(`${APP_DATA}/settings.json`, { force: true });
      const { app, page, browser, devtools } = await startAppWithPage();
      const name = fan0().name;
      const fanSelect = `select[aria-label="${name} Fan control"]`;
      const field = 'input[type="number"]';
      await page.evaluate(() => window.__ORVANITE__.invoke("open_main_window", {}));
      await waitFor("the main window", () => windowShown("^Orvanite$"));
      await waitFor("the fan control", () => page.evaluate((sel) => document.querySelector(sel) !== null, fanSelect));
      await page.evaluate(() => {
        window.__fanErrors = [];
        window.__ORVANITE__.listen("orvanite://fan-error", (e) => window.__fanErrors.push(e.payload));
      });
      await helperSlowFor(1500, async () => {
        await page.evaluate((sel) => {
          const select = document.querySelector(sel);
          select.value = "fullPower";
          select.dispatchEvent(new Event("change", { bubbles: true }));
        }, fanSelect);
        await sleep(150);
        await page.evaluate(() => document.querySelectorAll(".tabs .tab")[4].click());
        await waitFor("the interval field", () => page.evaluate((sel) => document.querySelector(sel) !== null, field));
        await page.focus(field);
        await page.evaluate((sel) => document.querySelector(sel).select(), field);
        await page.keyboard.type("900");
        await page.keyboard.press("Tab");
      });
      // The fan's outcome comes just before the first save's answer; a call
      // made after it is answered after everything called before it.
      await waitFor("the fan's outcome", () => page.evaluate(() => window.__fanErrors.length > 0));
      await page.evaluate(async () => {
        await window.__ORVANITE__.invoke("get_settings", {});
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      });
      const stored = storedSettings();
      assert.equal(stored.pollIntervalMs, 900, `run ${run}: stored ${JSON.stringify(stored)}`);
      assert.deepEqual(stored.fanModes, { 0: "fullPower" }, `run ${run}`);
      assert.equal(await page.evaluate((sel) => document.querySelector(sel).value, field), "900", `run ${run}: the field`);
      await page.evaluate(() => document.querySelectorAll(".tabs .tab")[0].click());
      await waitFor("the fan control", () => page.evaluate((sel) => document.querySelector(sel) !== null, fanSelect));
      assert.equal(await page.evaluate((sel) => document.querySelector(sel).value, fanSelect), "fullPower", `run ${run}`);
      await browser.close().catch(() => {});
      devtools.close();
      app.kill("SIGTERM");
      assert.deepEqual(await exited(app), { code: 0, signal: null });
    }
  });

  await checkIf(`set_fan_manual then set_fan_auto at once, with the helper slow: answered in call order, the fan ends automatic (${RUNS} runs)`, async () => {
    rmSync(`${APP_DATA}/settings.json`, { force: true });
    const { app, page, browser, devtools } = await startAppWithPage();
    const max = fan0().maxRpm;
    for (let run = 0; run < RUNS; run++) {
      const order = await helperSlowFor(1000 + run * 100, () =>
        page.evaluate(async (rpm) => {
          const order = [];
          const manual = window.__ORVANITE__.invoke("set_fan_manual", { id: 0, rpm }).then(() => order.push("manual"));
          const auto = window.__ORVANITE__.invoke("set_fan_auto", { id: 0 }).then(() => order.push("auto"));
          await Promise.all([manual, auto]);
          return order;
        }, max),
      );
      assert.deepEqual(order, ["manual", "auto"], `run ${run}`);
      assert.equal(fan0().mode, "auto", `run ${run}: ${JSON.stringify(fan0())}`);
    }
    await browser.close().catch(() => {});
    devtools.close();
    app.kill("SIGTERM");
    assert.deepEqual(await exited(app), { code: 0, signal: null });
  });

  await checkIf("two restarts asked by the page, one after the other: each leaves no process, socket or pipe of the old image, keeps what the page stored and sets the fan to full power again; then SIGTERM ends it", async () => {
    useTemplate();
    const first = await startAppWithPage();
    const { app, port } = first;
    let { page, browser, devtools, endpoint } = first;
    await waitFor("full power", () => fan0().mode === "manual");
    for (let round = 1; round <= 2; round++) {
      const before = descendants(app.pid);
      assert.ok(before.length > 0, "the web engine runs no process of its own");
      const held = socketsAndPipes(app.pid);
      const standard = new Set([0, 1, 2].map((fd) => held.get(fd)));
      const oldOnly = new Set([...held].filter(([fd, t]) => fd > 2 && !standard.has(t)).map(([, t]) => t));
      const token = `kept-${round}-${Date.now()}`;
      const mark = requests().length;
      // Stored, then the restart asked for at once, as the update flow does
      // (in the next task, so this evaluation still gets its answer).
      await page.evaluate((t) => {
        localStorage.setItem("e2e.restart", t);
        setTimeout(() => window.__ORVANITE__.invoke("plugin:process|restart", {}).catch(() => {}), 0);
      }, token);
      await browser.close().catch(() => {});
      devtools.close();

      ({ page, browser, devtools, endpoint } = await connectPage(port, endpoint));
      assert.equal(app.exitCode, null, `round ${round}: the app ended\n${app.output()}`);
      assert.equal(app.signalCode, null);
      const carried = [...socketsAndPipes(app.pid)].filter(([, t]) => oldOnly.has(t));
      assert.deepEqual(carried, [], `round ${round}: descriptors of the old image in the new one`);
      assert.equal(await page.evaluate(() => localStorage.getItem("e2e.restart")), token, `round ${round}`);
      await waitFor("the old image's processes to end", () => before.every((p) => !alive(p)), 100);
      await waitFor("full power again", () => {
        const seen = requests().slice(mark).map(cmd);
        const restored = seen.indexOf("restoreAllAuto");
        return restored >= 0 && seen.indexOf("setTarget", restored) > restored && fan0().mode === "manual";
      });
    }
    await browser.close().catch(() => {});
    devtools.close();
    const quitMark = requests().length;
    const started = Date.now();
    app.kill("SIGTERM");
    await checkExit("after the restarts", app, quitMark, started);
  });

  for (const [name, ms] of Object.entries(times)) console.log(`# ${name}: ${summary(ms)} from the request to the end`);

  // The rest talks to the helper directly.
  proxy.kill("SIGTERM");
  await exited(proxy);
  helper.kill("SIGTERM");
  await exited(helper);

  await checkIf("with the helper's listen queue full, set_fan_auto is refused at once", async () => {
    rmSync(SOCKET, { force: true });
    const direct = track(spawn(HELPER, [], { stdio: ["ignore", "ignore", "inherit"] }));
    await waitFor("the helper", () => existsSync(SOCKET));
    const { app, page, browser, devtools } = await startAppWithPage();

    direct.kill("SIGSTOP");
    const filler = track(spawn("python3", [`${here}/fill-listen-queue.py`, SOCKET], { stdio: ["pipe", "pipe", "inherit"] }));
    const filled = await new Promise((resolve) => filler.stdout.once("data", (d) => resolve(d.toString().trim())));
    assert.match(filled, /^full after \d+$/);
    try {
      const fan = await withTimeout(page.evaluate(async () => {
        const t0 = performance.now();
        return window.__ORVANITE__.invoke("set_fan_auto", { id: 0 }).then(
          () => ({ ok: true, at: performance.now() - t0 }),
          (error) => ({ ok: false, error, at: performance.now() - t0 }),
        );
      }), 20000);
      assert.notEqual(fan, "timeout", "no answer to set_fan_auto within 20 s");
      assert.equal(fan.ok, false, JSON.stringify(fan));
      assert.ok(fan.error.startsWith(NOT_INSTALLED), JSON.stringify(fan));
      // Refused at the connect, not after a read's time-out.
      assert.ok(fan.at < 4000, `set_fan_auto answered after ${fan.at} ms`);
    } finally {
      filler.stdin.end();
      await exited(filler);
      direct.kill("SIGCONT");
    }
    await browser.close().catch(() => {});
    devtools.close();
    app.kill("SIGTERM");
    assert.deepEqual(await exited(app), { code: 0, signal: null });
    direct.kill("SIGTERM");
    assert.deepEqual(await exited(direct), { code: 0, signal: null });
  });

} catch (e) {
  console.error(`FAIL: ${e.stack ?? e}`);
  console.log(`${passedCount()} passed, 1 failed`);
  process.exit(1);
}
console.log(`${passedCount()} passed, 0 failed`);
process.exit(0);

