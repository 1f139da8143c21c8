// Sits on the helper socket in front of the real orvanite-smc-helper: writes
// each request line to a log as it arrives (one line each, in arrival order),
// passes it on and relays the answer.
//   node helper-proxy.mjs <socket> <upstream socket> <log>
import { appendFileSync, rmSync } from "node:fs";
import { connect, createServer } from "node:net";

const [socket, upstream, log] = process.argv.slice(2);
rmSync(socket, { force: true });
createServer((conn) => {
  let line = "";
  let sent = false;
  conn.on("data", (chunk) => {
    if (sent) return;
    line += chunk.toString();
    const end = line.indexOf("\n");
    if (end < 0) return;
    sent = true;
    appendFileSync(log, `${line.slice(0, end)}\n`);
    const up = connect(upstream, () => up.write(line.slice(0, end + 1)));
    up.on("data", (answer) => conn.write(answer));
    up.on("end", () => conn.end());
    up.on("error", () => conn.destroy());
    conn.on("close", () => up.destroy());
  });
  conn.on("error", () => {});
}).listen(socket, () => appendFileSync(log, ""));
