// How rendering time grows with the input, for texts that make naive
// pattern matching rescan: a renderer that is linear shows a ratio near 4
// between 480 KB and 120 KB, a quadratic one near 16. Run by `make bench`.
import { CHANGELOG } from "../src/changelog/ChangelogModal";
import { renderMarkdown } from "../src/changelog/markdown";

const KB = 1024;
const inputs: [string, (size: number) => string][] = [
  ['"<a " repeated', (n) => "<a ".repeat(Math.ceil(n / 3))],
  ['"[" repeated', (n) => "[".repeat(n)],
  ['"[x](http://" repeated', (n) => "[x](http://".repeat(Math.ceil(n / 11))],
  ['"**a *" repeated', (n) => "**a *".repeat(Math.ceil(n / 5))],
  ['"`a" repeated', (n) => "`a".repeat(Math.ceil(n / 2))],
  ['"<b x=" repeated', (n) => "<b x=".repeat(Math.ceil(n / 5)) + "<"],
  ["the changelog, repeated", (n) => CHANGELOG.repeat(Math.ceil(n / CHANGELOG.length)).slice(0, n)],
];

function msPerRender(text: string): number {
  let runs = 0;
  const start = performance.now();
  let elapsed = 0;
  do {
    renderMarkdown(text);
    runs++;
    elapsed = performance.now() - start;
  } while (elapsed < 500 && runs < 1000);
  return elapsed / runs;
}

for (const [name, make] of inputs) {
  const small = make(120 * KB);
  const large = make(480 * KB);
  msPerRender(small);
  const a = msPerRender(small);
  const b = msPerRender(large);
  console.log(`${name.padEnd(26)} 120 KB ${a.toFixed(1).padStart(7)} ms  480 KB ${b.toFixed(1).padStart(7)} ms  ratio ${(b / a).toFixed(1)}`);
}
