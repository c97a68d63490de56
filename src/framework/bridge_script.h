#pragma once

// The page side of the bridge (docs/bridge.md): injected at document start
// into the top frame of our own pages only. Fixed text; no data ever becomes
// part of it.

namespace talvo::framework {

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__talvo_ipc')) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.talvo;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const bare = (e) => {
    throw (e && typeof e.message === 'string') ? e.message : String(e);
  };
  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    if (text === undefined) text = '{}';
    return Promise.resolve().then(() => post({ cmd: String(cmd), args: text })).catch(bare);
  }
  async function listen(event, fn) {
    const id = await invoke('plugin:event|listen', { event: String(event) });
    let m = listeners.get(String(event));
    if (!m) {
      m = new Map();
      listeners.set(String(event), m);
    }
    m.set(id, fn);
    return id;
  }
  async function unlisten(event, id) {
    const m = listeners.get(String(event));
    if (m) {
      m.delete(id);
      if (m.size === 0) listeners.delete(String(event));
    }
    await invoke('plugin:event|unlisten', { event: String(event), id });
  }
  function deliver(event, payloadText) {
    const m = listeners.get(event);
    if (!m) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    for (const fn of Array.from(m.values())) {
      try {
        fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  const ipc = Object.freeze(Object.create(null, {
    invoke: { value: invoke, enumerable: true },
    listen: { value: listen, enumerable: true },
    unlisten: { value: unlisten, enumerable: true },
    __deliver: { value: deliver },
  }));
  Object.defineProperty(window, '__talvo_ipc', {
    value: ipc, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// The fixed body that delivers an event; `name` and `payload` (JSON text)
// arrive as arguments of the call, never as script text.
inline constexpr const char* kDeliverEventBody =
    "const ipc = window.__talvo_ipc;"
    "if (ipc && typeof ipc.__deliver === 'function') ipc.__deliver(name, payload);"
    "return null;";

}  // namespace talvo::framework
