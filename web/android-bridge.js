// The page's host object on Android, over the host's `VexaBridge`: every call is one request
// {id, method, args} through `postMessage`, answered by one reply {id, error | value} through
// `onmessage`. Host events come as "native-room" window events, never through this channel.
// Where there is no `VexaBridge` (the desktop program, a plain browser) the script does nothing.
"use strict";
(() => {
  const bridge = window.VexaBridge;
  if (!bridge) return;

  const CALL_LIMIT_MS = 65000;
  const DOWNLOAD_LIMIT_MS = 180000;
  const DOWNLOADS = new Set(["extensionPrepare", "marketDownload"]);
  const FORWARDED = [
    "connect", "disconnect", "send", "udpRegister", "openPeer", "sendPeer", "closePeers", "roomActive",
    "extensionActivate", "extensionCall", "extensionClose", "checkUpdate", "installUpdate", "exitApp",
    "marketFetch", "secureRead", "secureWrite", "extensionPrepare", "marketDownload",
  ];

  // Keyed by the number itself: a reply whose id is the text "2" or "__proto__" finds nothing.
  const pending = new Map();
  let lastId = 0;
  let settingsCopy = {};

  function request(method, args) {
    return new Promise((resolve, reject) => {
      lastId += 1;
      const id = lastId;
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error("原生接口超时"));
      }, DOWNLOADS.has(method) ? DOWNLOAD_LIMIT_MS : CALL_LIMIT_MS);
      pending.set(id, { resolve, reject, timer });
      try {
        bridge.postMessage(JSON.stringify({ id, method, args }));
      } catch (error) {
        // The entry stays until its timer: an id is never reused, so nothing can answer it.
        reject(error);
      }
    });
  }

  bridge.onmessage = (event) => {
    let reply;
    try {
      reply = JSON.parse(event.data);
    } catch {
      return;
    }
    if (reply === null || typeof reply !== "object") return;
    const entry = pending.get(Object.hasOwn(reply, "id") ? reply.id : undefined);
    if (!entry) return;
    pending.delete(reply.id);
    clearTimeout(entry.timer);
    const error = Object.hasOwn(reply, "error") ? reply.error : undefined;
    if (typeof error === "string" && error !== "") entry.reject(new Error(error));
    else entry.resolve(Object.hasOwn(reply, "value") ? reply.value : undefined);
  };

  // The copy changes only once the host's answer parsed; an answer that is not a record reads as {}.
  async function loadSettings() {
    const parsed = JSON.parse(await request("settings", []));
    settingsCopy = parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
  }

  const host = {
    platform: "ANDROID",
    settings: () => JSON.stringify(settingsCopy),
    ready: loadSettings(),
    async configure(text) {
      await request("configure", [text]);
      await loadSettings();
    },
  };
  for (const method of FORWARDED) host[method] = (...args) => request(method, args);
  window.RedoviZaza = Object.freeze(host);
})();
