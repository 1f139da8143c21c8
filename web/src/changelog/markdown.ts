// A small Markdown renderer for the changelog and for announcement texts,
// and the sanitiser every piece of its HTML passes through: only a short
// list of tags survives, without attributes, and links only to web and
// mail addresses.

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
const TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)([^>]*)>/g;
const HREF = /\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i;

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

function rewriteTag(closing: string, rawName: string, attrs: string): string {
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

export function sanitizeHtml(html: string): string {
  let out = "";
  let last = 0;
  for (const m of html.matchAll(TAG)) {
    // Brackets outside the recognised tags are escaped, so text around a
    // removed tag can never join into a new one ("<<b>script>").
    out += html.slice(last, m.index).replace(/</g, "&lt;").replace(/>/g, "&gt;");
    out += rewriteTag(m[1], m[2], m[3]);
    last = m.index + m[0].length;
  }
  return out + html.slice(last).replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export function renderInline(text: string): string {
  return escapeText(text)
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
    .replace(/\*([^*]+)\*/g, "<em>$1</em>")
    .replace(/\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g, '<a href="$2" target="_blank" rel="noreferrer">$1</a>');
}

function looksLikeHtml(text: string): boolean {
  return /<[a-zA-Z][^>]*>/.test(text) && (text.match(/</g)?.length ?? 0) >= 2;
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
