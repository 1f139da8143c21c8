import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// Every style sheet of the page, wherever it lives under src/.
function sheets(dir: string): { file: string; text: string }[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory()
      ? sheets(join(dir, e.name))
      : e.name.endsWith(".css")
        ? [{ file: e.name, text: readFileSync(join(dir, e.name), "utf8") }]
        : [],
  );
}

// The properties set inside each @keyframes block.
function keyframeProperties(css: string): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  const re = /@keyframes\s+([\w-]+)\s*\{/g;
  for (let m; (m = re.exec(css)); ) {
    let depth = 1;
    let i = re.lastIndex;
    while (depth > 0 && i < css.length) depth += css[i] === "{" ? 1 : css[i] === "}" ? -1 : 0, i++;
    const body = css.slice(re.lastIndex, i - 1);
    const props = new Set([...body.matchAll(/([\w-]+)\s*:/g)].map((p) => p[1]));
    out.set(m[1], props);
  }
  return out;
}

describe("animations", () => {
  it("change only what the compositor draws without painting: opacity and transform", () => {
    const found = sheets(join(__dirname, "..")).flatMap(({ file, text }) =>
      [...keyframeProperties(text)].map(([name, props]) => ({ where: `${file} ${name}`, props: [...props].sort() })),
    );
    expect(found.map((f) => f.where)).toContain("app.css battery-pulse");
    for (const f of found) expect(f.props.filter((p) => p !== "opacity" && p !== "transform"), f.where).toEqual([]);
  });
});
