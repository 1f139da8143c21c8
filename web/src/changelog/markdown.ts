// A small Markdown renderer for the changelog and for announcement texts,
// and the sanitiser every piece of its HTML passes through: only a short
// list of tags survives, without attributes, and links only to web and
// mail addresses. Both scan their input once: text from the network or a
// long changelog never costs more than its length.

const KEPT_TAGS = new Set([
  "a",
  "b",
  "br",
  "code",
  "em",
  "h1",
  "h2",
  "h3",
  "h4",
  "hr",
  "i",
  "li",
  "ol",
  "p",
  "pre",
  "strong",
  "ul",
]);
const SAFE_HREF = /^(https?:|mailto:)/i;
const HREF = /\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i;

function isLetter(c: number): boolean {
  return (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
}

function isAlnum(c: number): boolean {
  return isLetter(c) || (c >= 48 && c <= 57);
}

function escapeText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// Escapes for an attribute value without escaping entities twice.
function escapeAttr(value: string): string {
  return value
    .replace(/&(?!(?:[a-zA-Z][a-zA-Z0-9]*|#[0-9]+|#[xX][0-9a-fA-F]+);)/g, "&amp;")
    .replace(/"/g, "&quot;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;");
}

// Brackets outside the recognised tags are escaped, so text around a
// removed tag can never join into a new one ("<<b>script>").
function escapeBrackets(text: string): string {
  return text.replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function rewriteTag(closing: boolean, rawName: string, attrs: string): string {
  const name = rawName.toLowerCase();
  if (!KEPT_TAGS.has(name)) return "";
  if (closing) return `</${name}>`;
  if (name === "br" || name === "hr") return `<${name}>`;
  if (name === "a") {
    const m = HREF.exec(attrs);
    const href = (m ? (m[1] ?? m[2] ?? m[3] ?? "") : "").trim();
    if (SAFE_HREF.test(href)) return `<a href="${escapeAttr(href)}" target="_blank" rel="noreferrer">`;
    return "<a>";
  }
  return `<${name}>`;
}

// A tag is "<", an optional "/", a name that starts with a letter, and
// anything up to the next ">".
export function sanitizeHtml(html: string): string {
  let out = "";
  let last = 0;
  let i = html.indexOf("<");
  while (i !== -1) {
    const closing = html.charCodeAt(i + 1) === 47; // "/"
    const nameStart = i + (closing ? 2 : 1);
    if (!isLetter(html.charCodeAt(nameStart))) {
      i = html.indexOf("<", i + 1);
      continue;
    }
    let nameEnd = nameStart + 1;
    while (nameEnd < html.length && isAlnum(html.charCodeAt(nameEnd))) nameEnd++;
    const end = html.indexOf(">", nameEnd);
    // Without a later ">" no tag can start here or anywhere after.
    if (end === -1) break;
    out += escapeBrackets(html.slice(last, i));
    out += rewriteTag(closing, html.slice(nameStart, nameEnd), html.slice(nameEnd, end));
    last = end + 1;
    i = html.indexOf("<", last);
  }
  return out + escapeBrackets(html.slice(last));
}

// A run of asterisks. Matched asterisks become tags: an opener's on its
// right, next to the text they wrap, a closer's on its left; unmatched
// ones stay as text.
interface Run {
  left: number;
  open: string;
  close: string;
}

// Outside the text counts as space.
function isSpace(s: string, i: number): boolean {
  if (i < 0 || i >= s.length) return true;
  const c = s.charCodeAt(i);
  if (c === 32 || (c >= 9 && c <= 13)) return true;
  return c > 127 && /\s/.test(s[i]);
}

// Code spans, strong and emphasis (which nest: "**a *b* c**"), and links
// whose label is in square brackets and whose http or https address follows
// in round brackets. The text is escaped first.
export function renderInline(text: string): string {
  const s = escapeText(text);
  const n = s.length;
  const out: (string | Run)[] = [];
  // Openers not yet matched; null marks where a link's label starts, which
  // no emphasis may cross.
  const openers: (Run | null)[] = [];
  let plain = 0;
  const flush = (to: number) => {
    if (to > plain) out.push(s.slice(plain, to));
  };

  // The first "`" and "]" at or after a position, each found by one forward
  // scan over the whole text.
  let tick = -2;
  const nextTick = (from: number) => {
    if (tick !== -1 && tick < from) tick = s.indexOf("`", from);
    return tick;
  };
  let bracket = -2;
  const nextBracket = (from: number) => {
    if (bracket !== -1 && bracket < from) bracket = s.indexOf("]", from);
    return bracket;
  };
  // The first ")" or space at or after a position: where an address ends.
  let stop = -1;
  const nextStop = (from: number) => {
    if (stop < from) {
      stop = from;
      while (stop < n && s[stop] !== ")" && !isSpace(s, stop)) stop++;
    }
    return stop;
  };
  // Where the "(address)" after a label's "]" ends; -1 when none follows.
  const addressAfter = (close: number): number => {
    const start = close + 2;
    if (s[close + 1] !== "(") return -1;
    const scheme = s.startsWith("https://", start) ? 8 : s.startsWith("http://", start) ? 7 : 0;
    if (scheme === 0) return -1;
    const end = nextStop(start + scheme);
    return end > start + scheme && s[end] === ")" ? end : -1;
  };

  let label: { close: number; end: number } | null = null;
  let i = 0;
  while (i < n) {
    const c = s[i];
    if (c === "`") {
      const j = nextTick(i + 1);
      if (j > i + 1 && (!label || j < label.close)) {
        flush(i);
        out.push(`<code>${s.slice(i + 1, j)}</code>`);
        i = plain = j + 1;
        continue;
      }
      i++;
    } else if (c === "*") {
      let j = i;
      while (j < n && s[j] === "*") j++;
      flush(i);
      const spaceBefore = isSpace(s, i - 1);
      const spaceAfter = isSpace(s, j);
      // A run with space on both sides may still pair, as it always has.
      const loose = spaceBefore && spaceAfter;
      const run: Run = { left: j - i, open: "", close: "" };
      while ((!spaceBefore || loose) && run.left > 0 && openers.length > 0) {
        const opener = openers[openers.length - 1];
        if (!opener) break;
        const tag = opener.left >= 2 && run.left >= 2 ? "strong" : "em";
        const used = tag === "strong" ? 2 : 1;
        // Later matches wrap the earlier ones.
        opener.open = `<${tag}>${opener.open}`;
        run.close += `</${tag}>`;
        opener.left -= used;
        run.left -= used;
        if (opener.left === 0) openers.pop();
      }
      if ((!spaceAfter || loose) && run.left > 0) openers.push(run);
      out.push(run);
      i = plain = j;
    } else if (c === "[" && !label) {
      const close = nextBracket(i + 1);
      const end = close > i + 1 ? addressAfter(close) : -1;
      if (end !== -1) {
        flush(i);
        out.push(`<a href="${s.slice(close + 2, end)}" target="_blank" rel="noreferrer">`);
        openers.push(null);
        label = { close, end };
        i = plain = i + 1;
        continue;
      }
      i++;
    } else if (label && i === label.close) {
      flush(i);
      while (openers.length > 0 && openers.pop() !== null);
      out.push("</a>");
      i = plain = label.end + 1;
      label = null;
    } else {
      i++;
    }
  }
  flush(n);
  return out
    .map((p) => (typeof p === "string" ? p : p.close + "*".repeat(p.left) + p.open))
    .join("");
}

// Something tag-like ("<", a letter, anything, ">") and at least two "<".
function looksLikeHtml(text: string): boolean {
  let brackets = 0;
  let firstTag = -1;
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) !== 60) continue;
    brackets++;
    if (firstTag < 0 && isLetter(text.charCodeAt(i + 1))) firstTag = i;
  }
  return brackets >= 2 && firstTag >= 0 && text.lastIndexOf(">") > firstTag + 1;
}

export function renderMarkdown(text: string): string {
  const src = text.replace(/\r\n/g, "\n").trim();
  if (src === "") return "";
  if (looksLikeHtml(src)) return sanitizeHtml(src);

  const out: string[] = [];
  let list: "" | "ul" | "ol" = "";
  const close = () => {
    if (list) out.push(`</${list}>`);
    list = "";
  };
  const item = (kind: "ul" | "ol", body: string) => {
    if (list !== kind) {
      close();
      out.push(`<${kind}>`);
      list = kind;
    }
    out.push(`<li>${renderInline(body)}</li>`);
  };

  for (const raw of src.split("\n")) {
    const line = raw.trim();
    let m: RegExpMatchArray | null;
    if (line === "") {
      close();
    } else if (/^-{3,}$/.test(line)) {
      close();
      out.push("<hr>");
    } else if ((m = line.match(/^(#{1,4})\s+(.+)$/))) {
      close();
      const level = m[1].length;
      out.push(`<h${level}>${renderInline(m[2])}</h${level}>`);
    } else if ((m = line.match(/^[-*]\s+(.+)$/))) {
      item("ul", m[1]);
    } else if ((m = line.match(/^\d+\.\s+(.+)$/))) {
      item("ol", m[1]);
    } else {
      close();
      out.push(`<p>${renderInline(line)}</p>`);
    }
  }
  close();
  return sanitizeHtml(out.join("\n"));
}
