import { describe, expect, it } from "vitest";

import { changelogSection, CHANGELOG } from "./ChangelogModal";
import { renderInline, renderMarkdown, sanitizeHtml } from "./markdown";

describe("renderMarkdown", () => {
  it("renders headings, lists, rules and paragraphs, switching list kinds", () => {
    const md = "# Title\r\n\r\n1. one\n2. two\n- bullet\n* star\n\n---\n#### Small\nplain *em* **bold** `x<y`";
    expect(renderMarkdown(md)).toBe(
      [
        "<h1>Title</h1>",
        "<ol>",
        "<li>one</li>",
        "<li>two</li>",
        "</ol>",
        "<ul>",
        "<li>bullet</li>",
        "<li>star</li>",
        "</ul>",
        "<hr>",
        "<h4>Small</h4>",
        "<p>plain <em>em</em> <strong>bold</strong> <code>x&lt;y</code></p>",
      ].join("\n"),
    );
  });

  it.each([
    ["", ""],
    ["   \n ", ""],
    ["a <b> c", "<p>a &lt;b&gt; c</p>"],
    ['say "hi" & bye', "<p>say &quot;hi&quot; &amp; bye</p>"],
    ["[site](https://example.com/a?b=1&c=2)", '<p><a href="https://example.com/a?b=1&amp;c=2" target="_blank" rel="noreferrer">site</a></p>'],
    ["[files](ftp://example.com)", "<p>[files](ftp://example.com)</p>"],
    ["[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"],
    ["##### five", "<p>##### five</p>"],
  ])("%j gives %j", (md, html) => {
    expect(renderMarkdown(md)).toBe(html);
  });

  it("treats text with tags as HTML and drops scripts and attributes", () => {
    expect(renderMarkdown("<p>x</p><script>y</script>")).toBe("<p>x</p>y");
    expect(renderMarkdown('<P class="a" onclick="evil()">x</P><img src=x onerror=alert(1)>')).toBe("<p>x</p>");
  });

  it.each([
    ["**a *b* c**", "<strong>a <em>b</em> c</strong>"],
    ["*a **b** c*", "<em>a <strong>b</strong> c</em>"],
    ["***a***", "<em><strong>a</strong></em>"],
    ["**a*", "*<em>a</em>"],
    ["**a", "**a"],
    ["a*b*c and 2 * 3 * 4", "a<em>b</em>c and 2 <em> 3 </em> 4"],
    ["`*a*` and *`b`*", "<code>*a*</code> and <em><code>b</code></em>"],
    ["[**bold** link](https://x.y/*p*)", '<a href="https://x.y/*p*" target="_blank" rel="noreferrer"><strong>bold</strong> link</a>'],
    ["*a [b* c](http://x.y)", '*a <a href="http://x.y" target="_blank" rel="noreferrer">b* c</a>'],
    ["[a [b](http://x.y)", '<a href="http://x.y" target="_blank" rel="noreferrer">a [b</a>'],
    ["[x](http://a b) [y](http://)", "[x](http://a b) [y](http://)"],
  ])("inline %j gives %j", (md, html) => {
    expect(renderInline(md)).toBe(html);
  });

  it("renders the link a label in brackets makes, opening in a new window", () => {
    expect(renderInline("see [docs](http://a.b/c)")).toBe(
      'see <a href="http://a.b/c" target="_blank" rel="noreferrer">docs</a>',
    );
  });
});

describe("sanitizeHtml", () => {
  it.each([
    ['<a href="https://x.y/?a=1&b=2" title="t">l</a>', '<a href="https://x.y/?a=1&amp;b=2" target="_blank" rel="noreferrer">l</a>'],
    ["<a href='MAILTO:me@x.y'>m</a>", '<a href="MAILTO:me@x.y" target="_blank" rel="noreferrer">m</a>'],
    ["<a href= http://x.y >b</a>", '<a href="http://x.y" target="_blank" rel="noreferrer">b</a>'],
    ['<a href="javascript:alert(1)">j</a>', "<a>j</a>"],
    ['<a href=" data:text/html,x">d</a>', "<a>d</a>"],
    ["<a>none</a>", "<a>none</a>"],
    ["<BR/><hr class=x>", "<br><hr>"],
    ["<ul><LI>a</li></UL>", "<ul><li>a</li></ul>"],
    ['<div style="x"><iframe src="//evil"></iframe>t</div>', "t"],
    // Text left around a removed tag never joins into a new tag.
    ["<<script>script>alert(1)<</script>/script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    ["<!-- <b>x</b> -->", "&lt;!-- <b>x</b> --&gt;"],
    ['<a href="https://ok" <script>>x</a>', '<a href="https://ok" target="_blank" rel="noreferrer">&gt;x</a>'],
  ])("%j gives %j", (html, want) => {
    expect(sanitizeHtml(html)).toBe(want);
  });
});

describe("changelog", () => {
  it("cuts one version's section, matching the closing bracket", () => {
    const section = changelogSection(CHANGELOG, "0.1.0-alpha.3");
    expect(section.startsWith("## [0.1.0-alpha.3] - ")).toBe(true);
    expect(section).not.toContain("## [0.1.0-alpha.2]");
    expect(section).not.toContain("alpha.30");
    expect(section.endsWith("\n")).toBe(true);
  });

  it("shows the whole changelog for an unknown or no version", () => {
    expect(changelogSection(CHANGELOG, "9.9.9")).toBe(CHANGELOG);
    expect(changelogSection(CHANGELOG, null)).toBe(CHANGELOG);
  });

  it("holds thirty version sections, newest first, in the expected form", () => {
    const heads = [...CHANGELOG.matchAll(/^## \[(.+?)\] - (\d{4}-\d{2}-\d{2})$/gm)].map((m) => m[1]);
    expect(heads).toEqual(Array.from({ length: 30 }, (_, i) => `0.1.0-alpha.${30 - i}`));
    expect(CHANGELOG.startsWith("# Changelog\n")).toBe(true);
  });
});
