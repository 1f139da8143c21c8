// What both end-to-end drivers share: the protocol client, the relay in front
// of the web engine's DevTools server, polling, the X server, and the tally.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";

const require = createRequire(`${process.env.WEB_DIR}/package.json`);
export const { chromium } = require("playwright-core");
const { WebSocket, WebSocketServer } = require("ws");

// The web engine's DevTools server has no browser-context management, which
// the protocol client asks for once when it attaches (download behaviour).
// A loopback relay answers that one call and passes everything else through.
export function relay(upstreamUrl) {
  return new Promise((resolve) => {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 }, () =>
      resolve({ url: `ws://127.0.0.1:${server.address().port}`, close: () => server.close() }),
    );
    server.on("connection", (client) => {
      const upstream = new WebSocket(upstreamUrl, { perMessageDeflate: false });
      const queued = [];
      upstream.on("open", () => queued.splice(0).forEach((m) => upstream.send(m)));
      upstream.on("message", (m) => client.send(m.toString()));
      upstream.on("close", () => client.close());
      client.on("close", () => upstream.close());
      client.on("message", (raw) => {
        const text = raw.toString();
        const msg = JSON.parse(text);
        if (msg.method === "Browser.setDownloadBehavior") {
          client.send(JSON.stringify({ id: msg.id, result: {}, ...(msg.sessionId ? { sessionId: msg.sessionId } : {}) }));
          return;
        }
        if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
        else queued.push(text);
      });
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Evaluates an expression in every page over a bare protocol connection.
// The protocol client above keeps each page it attaches to visible, so what
// a hidden page sees can be asked only before it attaches.
export async function evaluateBare(port, expression) {
  const targets = (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()).filter((t) => t.type === "page");
  return Promise.all(
    targets.map(
      (t) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(t.webSocketDebuggerUrl, { perMessageDeflate: false });
          ws.on("error", reject);
          ws.on("open", () =>
            ws.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, returnByValue: true } })),
          );
          ws.on("message", (m) => {
            const msg = JSON.parse(m.toString());
            if (msg.id !== 1) return;
            ws.close();
            resolve(msg.result?.result?.value);
          });
        }),
    ),
  );
}

export async function waitFor(what, fn, tries = 300) {
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`gave up waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// A window that goes away during a search makes xdotool complain on stderr.
export const xdotool = (...args) =>
  execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();

// xdotool search fails when nothing matches.
export function windowShown(name) {
  try {
    return xdotool("search", "--onlyvisible", "--name", name).length > 0;
  } catch {
    return false;
  }
}

let passed = 0;
export async function check(name, fn) {
  await fn();
  passed++;
  console.log(`ok - ${name}`);
}
export const passedCount = () => passed;
