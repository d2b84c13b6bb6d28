/*
 * Holds the two scripts injected into the main window's top frame and fills the page script's
 * placeholders. INIT_SCRIPT numbers each call, dispatches it as a DOM event and waits on a map
 * keyed by that number. BRIDGE_RELAY_SCRIPT hands the call text to the message handler and
 * dispatches the answer back as a reply event. fill_init_script must run on INIT_SCRIPT before
 * injection, because the page script reads both placeholders as JS expressions.
 */
#include "main/init_script.hpp"

#include <nlohmann/json.hpp>

namespace vexa::main {

// Each call gets the next id and an entry in waiting. A reply whose text fails to parse, or whose
// id has no entry, is dropped. A matched entry is deleted before it settles, so a repeated reply
// is ignored. Fullscreen changes run one after another on one promise chain, and secure reads and
// writes on another. Both chains swallow failures so one error never stalls later calls, while
// saveCall still hands each caller its own rejection. A failed native fullscreen call makes the
// page leave fullscreen. Object.freeze keeps page scripts from replacing the methods.
const std::string_view INIT_SCRIPT = R"JS((() => {
  if (window.top !== window) return;
  const token = __VEXA_BRIDGE_TOKEN__;
  const waiting = new Map();
  let lastId = 0;
  document.addEventListener('vexa-native-reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const pending = waiting.get(reply.id);
    if (!pending) return;
    waiting.delete(reply.id);
    if (reply.ok) pending.resolve(reply.value); else pending.reject(reply.error);
  });
  const call = (method, ...args) => new Promise((resolve, reject) => {
    const id = ++lastId;
    waiting.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, command: 'native_call', payload: { method, args, token } });
    document.dispatchEvent(new CustomEvent('vexa-native-call', { detail }));
  });
  let fullscreenChange = Promise.resolve();
  document.addEventListener('fullscreenchange', () => {
    const enabled = document.fullscreenElement != null;
    fullscreenChange = fullscreenChange.then(() => call('windowFullscreen', enabled)).catch((error) => {
      console.error('Windows fullscreen:', error);
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    });
  });
  let settings = __VEXA_SETTINGS__;
  let saveQueue = Promise.resolve();
  const saveCall = (method, ...args) => {
    const result = saveQueue.then(() => call(method, ...args));
    saveQueue = result.catch(() => {});
    return result;
  };
  window.RedoviZaza = Object.freeze({
    platform: 'WINDOWS',
    settings: () => JSON.stringify(settings),
    configure: async (text) => {
      const stored = await call('configure', text);
      settings = JSON.parse(stored);
      return true;
    },
    connect: (identity) => call('connect', identity),
    disconnect: () => call('disconnect'),
    send: (data) => call('send', data),
    udpRegister: (id, ticket, port) => call('udpRegister', id, ticket, port),
    openPeer: (config) => call('openPeer', config),
    sendPeer: (id, data) => call('sendPeer', id, data),
    closePeers: () => call('closePeers'),
    roomActive: (name) => call('roomActive', name),
    secureRead: (namespace) => saveCall('secureRead', namespace),
    secureWrite: (namespace, text) => saveCall('secureWrite', namespace, text),
    extensionPrepare: (descriptor) => call('extensionPrepare', descriptor),
    extensionActivate: (descriptor) => call('extensionActivate', descriptor),
    extensionCall: (request) => call('extensionCall', request),
    extensionClose: () => call('extensionClose'),
    checkUpdate: () => call('checkUpdate'),
    installUpdate: () => call('checkUpdate'),
    marketDownload: (descriptor) => call('marketDownload', descriptor),
    marketFetch: (url, limit) => call('marketFetch', url, limit),
    exitApp: () => call('exitApp'),
  });
})();
)JS";

// Forwards only string details, awaits the handler's answer and dispatches that text as the reply
// event. Like the page script, it runs only in the top frame.
const std::string_view BRIDGE_RELAY_SCRIPT = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.vexa;
  document.addEventListener('vexa-native-call', async (event) => {
    if (typeof event.detail !== 'string') return;
    const reply = await handler.postMessage(event.detail);
    document.dispatchEvent(new CustomEvent('vexa-native-reply', { detail: reply }));
  });
})();
)JS";

// Walks the script one character at a time and tests both placeholder prefixes at each position.
// The settings text is copied as it is, so it must already be a JS expression. The token is quoted
// through JSON, so a token x"y is written as "x\"y".
std::string fill_init_script(std::string_view script, std::string_view settings_json, std::string_view token) {
    static constexpr std::string_view SETTINGS = "__VEXA_SETTINGS__";
    static constexpr std::string_view TOKEN = "__VEXA_BRIDGE_TOKEN__";
    // The JSON dump escapes quotes, backslashes and control characters, so the token cannot end
    // the JS string literal early.
    const std::string quoted_token = nlohmann::json(std::string(token)).dump();
    std::string out;
    // Sized for one occurrence of each value; the removed placeholder lengths make this a slight
    // overestimate, and further occurrences just grow the string.
    out.reserve(script.size() + settings_json.size() + quoted_token.size());
    for (std::size_t i = 0; i < script.size();) {
        const auto rest = script.substr(i);
        // Every occurrence of either placeholder is replaced, not only the first.
        if (rest.starts_with(SETTINGS)) {
            out += settings_json;
            i += SETTINGS.size();
        } else if (rest.starts_with(TOKEN)) {
            out += quoted_token;
            i += TOKEN.size();
        } else {
            // Text outside the placeholders is copied byte by byte.
            out += script[i++];
        }
    }
    return out;
}

}  // namespace vexa::main
