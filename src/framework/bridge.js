// Runs in every page before its own scripts: the window's label, commands
// and events over the web channel, and drag regions.
"use strict";
const label = __ORVANITE_LABEL__;
// "software" where the web engine composites without a GPU, else "gpu".
const rendering = __ORVANITE_RENDERING__;
const pending = new Map();
const listeners = new Map();
let nextCall = 1;
let nextListener = 1;

const ready = new Promise((resolve) => {
  const connect = () => {
    if (typeof qt === "undefined" || !qt.webChannelTransport) {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.orvanite;
      bridge.resolved.connect((id, ok, json) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        const value = JSON.parse(json);
        if (ok) call.resolve(value);
        else call.reject(value);
      });
      bridge.event.connect((name, json) => {
        const set = listeners.get(name);
        if (!set) return;
        const payload = JSON.parse(json);
        for (const handler of [...set.values()]) {
          try {
            handler({ event: name, payload });
          } catch (e) {
            console.error(e);
          }
        }
      });
      resolve(bridge);
    });
  };
  connect();
});

function invoke(command, args) {
  return ready.then(
    (bridge) =>
      new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        bridge.invoke(id, command, JSON.stringify(args === undefined ? {} : args));
      }),
  );
}

function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Map()));
  const id = nextListener++;
  set.set(id, handler);
  return () => {
    set.delete(id);
  };
}

Object.defineProperty(window, "__ORVANITE__", {
  value: Object.freeze({ label, rendering, invoke, listen }),
  enumerable: false,
  writable: false,
});

// Elements marked as drag regions move the window; a double click there
// toggles maximize. Controls inside a region keep their clicks: a started
// window move takes the pointer and the click would be lost.
const NOT_DRAGGED = "button, a, input, select, textarea, label, [data-no-drag]";
document.addEventListener("mousedown", (e) => {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  if (!e.target.closest("[data-orvanite-drag-region]") || e.target.closest(NOT_DRAGGED)) return;
  if (e.detail === 2) invoke("plugin:window|internal_toggle_maximize").catch(() => {});
  else invoke("plugin:window|start_dragging").catch(() => {});
});
