import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, expect, it, vi } from "vitest";

// The framework's bridge script, run in this page over a stand-in web channel.
function loadBridge() {
  const sent: string[] = [];
  const w = globalThis as Record<string, unknown>;
  w.qt = { webChannelTransport: {} };
  w.QWebChannel = function (_t: unknown, ready: (c: unknown) => void) {
    ready({
      objects: {
        orvanite: {
          resolved: { connect() {} },
          event: { connect() {} },
          invoke: (_id: number, command: string) => sent.push(command),
        },
      },
    });
  };
  const path = resolve(__dirname, "../../src/framework/bridge.js");
  const source = readFileSync(path, "utf8")
    .replace("__ORVANITE_LABEL__", JSON.stringify("main"))
    .replace("__ORVANITE_RENDERING__", JSON.stringify("gpu"));
  new Function(source)();
  return sent;
}

afterEach(() => {
  document.body.innerHTML = "";
});

it("a press in a drag region moves the window, but not on a control inside it", async () => {
  const sent = loadBridge();
  document.body.innerHTML = `
    <div class="bar" data-orvanite-drag-region="">
      <span class="name">Orvanite</span>
      <button class="bell"><svg><path class="glyph"></path></svg></button>
      <div data-no-drag=""><span class="panel-text">x</span></div>
    </div>
    <p class="outside">text</p>`;
  const press = (selector: string, detail = 1) =>
    document.querySelector(selector)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail }));
  for (const s of [".glyph", ".bell", ".panel-text", ".outside"]) press(s);
  press(".name");
  press(".bar", 2);
  await vi.waitFor(() => expect(sent).toEqual(["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"]));
});
