// A signing key and a loopback release server for the updater steps.
// As a program: `node update-fixture.mjs DIR` makes a key in DIR and prints
// the public key as the application configuration carries it.
import { createHash, generateKeyPairSync, createPrivateKey, randomBytes, sign } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";

const b64 = (buf) => Buffer.from(buf).toString("base64");

export function makeKey(dir) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const id = randomBytes(8);
  const pk = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  writeFileSync(`${dir}/update-key.pem`, privateKey.export({ format: "pem", type: "pkcs8" }));
  writeFileSync(`${dir}/update-key.id`, id);
  const line = Buffer.concat([Buffer.from("Ed"), id, pk]);
  return b64(`untrusted comment: minisign public key\n${b64(line)}\n`);
}

// Base64 of a minisign signature file over data.
export function signFile(dir, data) {
  const key = createPrivateKey(readFileSync(`${dir}/update-key.pem`));
  const id = readFileSync(`${dir}/update-key.id`);
  const hash = createHash("blake2b512").update(data).digest();
  const sig = sign(null, hash, key);
  const trusted = "timestamp:1\tfile:orvanite.tar.gz";
  const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), key);
  const line = Buffer.concat([Buffer.from("ED"), id, sig]);
  return b64(`untrusted comment: signature\n${b64(line)}\ntrusted comment: ${trusted}\n${b64(global)}\n`);
}

// Serves fixed routes on 127.0.0.1:port until closed.
export function serve(port, routes) {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      const body = routes[req.url];
      if (body === undefined) {
        res.writeHead(404).end("not found");
        return;
      }
      res.writeHead(200, { "Content-Length": body.length });
      // Two writes, so the download reports more than one chunk.
      const half = Math.floor(body.length / 2);
      res.write(body.subarray(0, half));
      setTimeout(() => res.end(body.subarray(half)), 20);
    });
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split("/").pop())) {
  process.stdout.write(makeKey(process.argv[2]));
}
