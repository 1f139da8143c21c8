// A stand-in for orvanite-smc-helper on the helper socket: answers every
// request with {"ok":true} and appends its "cmd" to a log, one per line.
//   node recording-helper.mjs <socket> <log>
import { appendFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";

const [socket, log] = process.argv.slice(2);
rmSync(socket, { force: true });
createServer((conn) => {
  let line = "";
  conn.on("data", (chunk) => {
    line += chunk.toString();
    const end = line.indexOf("\n");
    if (end < 0) return;
    let cmd = "?";
    try {
      cmd = JSON.parse(line.slice(0, end)).cmd;
    } catch {}
    appendFileSync(log, `${cmd}\n`);
    conn.end('{"ok":true}\n');
  });
  conn.on("error", () => {});
}).listen(socket);
