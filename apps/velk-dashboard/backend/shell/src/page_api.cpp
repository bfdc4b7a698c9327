#include "page_api.h"

namespace velk::shell {

// window.__VELK_SHELL__:
//   invoke(cmd, payload) -> Promise. A Uint8Array/ArrayBuffer payload is the
//     command's raw body; anything else is its JSON arguments (and JSON body).
//     Rejects with the shell's or the command's error text.
//   Channel: new Channel(onmessage?); pass it in the arguments (it serialises
//     as "__CHANNEL__:<id>"); onmessage receives each message as a Uint8Array,
//     in the order the backend sent them.
//   label: the current window's label.
const char* const kPageApiScript = R"JS((() => {
  if (window.__VELK_SHELL__) return;
  const handler = window.webkit.messageHandlers.velk;
  const channels = new Map();
  let nextChannel = 1;

  const toBase64 = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  const fromBase64 = (text) => {
    const s = atob(text);
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return bytes;
  };

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }

  const invoke = (cmd, payload) => {
    let message;
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      const bytes = payload instanceof ArrayBuffer
          ? new Uint8Array(payload)
          : new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      message = { cmd: String(cmd), bytes: toBase64(bytes) };
    } else {
      message = { cmd: String(cmd), json: JSON.stringify(payload === undefined ? {} : payload) };
    }
    return handler.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };

  const deliver = (id, text) => {
    const channel = channels.get(id);
    if (!channel) return;
    try { channel.onmessage(fromBase64(text)); } catch (e) { console.error("channel handler failed:", e); }
  };

  Object.defineProperty(window, "__VELK_SHELL__", {
    value: Object.freeze({ invoke, Channel, label: "main", __deliver: deliver }),
    writable: false, configurable: false,
  });

  // Drag regions: a primary press on the marked element itself moves the
  // window; a double press toggles maximize. Presses on children do not
  // count, so buttons inside a title bar keep working.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute("data-velk-drag-region")) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    if (e.detail <= 2) invoke(cmd, { label: "main" }).catch(() => {});
  });

  // Outside links never open inside the window: a link meant for a new
  // target, or clicked with Ctrl or Shift, goes to the system's opener.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const anchor = e.composedPath().find((n) => n instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let protocol;
    try { protocol = new URL(anchor.href).protocol; } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(protocol)) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: anchor.href }).catch(() => {});
  });
})();)JS";

}  // namespace velk::shell
