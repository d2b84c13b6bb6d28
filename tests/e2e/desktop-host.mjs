// The desktop host for a page in Chromium: the fake `RedoviZaza` written into the top frame
// before any page script, its link methods ("connect", "send", "disconnect") answered by a
// relay in the test process that holds a real link to the room server (TCP with the sealed
// handshake, or WebSocket) and pushes "native-room" events back as the desktop shell does.
// The top frame reaches the relay with requests to a path of its own origin that the test
// intercepts and answers for the top frame alone: a function exposed to the page would be
// visible in every frame, a plugin's sandboxed one included, which the program never allows.
import { installFakeRedoviZaza } from "../web/fakes.mjs";
import { connectTcp, connectWs } from "../../tools/room-server/lib/client.mjs";
import { decodeFrame, encodeFrame } from "../../tools/room-server/lib/frame.mjs";
import { sortedJson } from "../../tools/room-server/lib/handshake.mjs";

const LINK_METHODS = ["connect", "send", "disconnect"];
const LINK_PATH = "/__vexa-host-link";
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
// The desktop refuses a send text longer than the largest page frame's base64 needs.
const SEND_TEXT_LIMIT = 100000;

const refuse = (text) => {
  throw new Error(text);
};

// The desktop's market methods, answered from the page's own origin (the room server's market
// folder) with progress pushed as the desktop pushes it: once at the start and once at the end.
// The market address is the room server's until a test stores another.
function answerMarket(host) {
  const market = "vexa.market";
  if (localStorage.getItem(market) === null) localStorage.setItem(market, JSON.stringify(`${location.origin}/plugins/`));
  const get = async (url) => {
    const response = await fetch(url, { cache: "no-store" });
    if (!response.ok) throw `插件下载失败：${response.status}，重试可继续`;
    return response.text();
  };
  const download = async (text) => {
    const { url, sha256, size } = JSON.parse(text);
    host.emit({ type: "pluginDownload", sha256, received: 0, total: size });
    const body = await get(url);
    host.emit({ type: "pluginDownload", sha256, received: size, total: size });
    return body;
  };
  host.replies.marketFetch = (url) => get(url);
  host.replies.marketDownload = download;
  host.replies.extensionPrepare = async (text) => {
    await download(text);
    return JSON.stringify({ ready: true });
  };
}

// Runs in the top frame: hands the link methods to the relay, one call at a time so that it gets
// them in the page's order. A failure comes back as the relay's text.
function linkToRelay(host, path, methods) {
  const post = window.fetch.bind(window);
  let last = Promise.resolve();
  const call = (method, args) => {
    const body = JSON.stringify({ method, args, settings: window.RedoviZaza.settings() });
    const answer = last
      .then(() => post(path, { method: "POST", body }))
      .then((response) => response.json())
      .then((reply) => ("error" in reply ? Promise.reject(reply.error) : reply.value));
    last = answer.catch(() => {});
    return answer;
  };
  for (const method of methods) host.replies[method] = (...args) => call(method, args);
}

// The init script: only the top frame gets the host object, as on the desktop. The fake checks
// the link methods' arguments before it hands a call to the relay.
function initScript(settings, market) {
  return `if (window === window.top) {
  const host = (${installFakeRedoviZaza})(window, ${JSON.stringify({ settings })});
  (${linkToRelay})(host, ${JSON.stringify(LINK_PATH)}, ${JSON.stringify(LINK_METHODS)});
  ${market ? `(${answerMarket})(host);` : ""}
}`;
}

// The server link of one page, as the desktop keeps it: one link at a time, a generation that
// a newer connect or a disconnect moves on, and no event from a link that is no longer current.
class HostLink {
  generation = 0;
  link = null;
  #pushes = Promise.resolve();

  constructor(page) {
    this.page = page;
  }

  call(method, args, settingsText) {
    if (!LINK_METHODS.includes(method)) refuse("参数无效");
    if (method === "connect") return this.connect(args[0], JSON.parse(settingsText));
    if (method === "send") return this.send(args[0]);
    this.stop();
    return true;
  }

  connect(text, settings) {
    this.stop();
    this.#start(JSON.parse(text), settings, this.generation);
    return true;
  }

  send(text) {
    if (text.length > SEND_TEXT_LIMIT) return false;
    if (!BASE64.test(text)) refuse("报文无效");
    // The frame check's own texts ("Invalid frame header", …) reject the call.
    const packet = decodeFrame(Buffer.from(text, "base64"));
    if (!this.link) return false;
    this.link.send(packet);
    return true;
  }

  stop() {
    this.generation += 1;
    const link = this.link;
    this.link = null;
    return link?.end();
  }

  async close() {
    await this.stop();
    await this.#pushes;
  }

  // Every event goes into the page as the shell's script does: compact JSON with sorted keys.
  push(event) {
    const script = `window.dispatchEvent(new CustomEvent('native-room',{detail:${sortedJson(event)}}));`;
    this.#pushes = this.#pushes.then(() => this.page.evaluate(script)).catch(() => {});
  }

  async #start(identity, { host, port, transport }, generation) {
    const current = () => generation === this.generation;
    this.push({ type: "status", message: "正在解析并连接服务端…" });
    let link;
    try {
      if (transport === "TCP") {
        this.push({ type: "status", message: "正在与服务端进行加密握手…" });
        link = await connectTcp({ host, port, identity });
      } else {
        this.push({ type: "status", message: "正在建立服务端 WebSocket 通道…" });
        link = await connectWs({ url: `ws://${host}:${port}/ws`, identity });
      }
    } catch (error) {
      if (current()) this.push({ type: "closed", reason: error.message });
      return;
    }
    if (!current()) {
      link.end();
      return;
    }
    this.link = link;
    link.inbox.drain((item) => {
      if (!current()) return;
      if (item.packet) {
        this.push({ type: "packet", data: encodeFrame(item.packet).toString("base64") });
        return;
      }
      this.link = null;
      this.generation += 1;
      // The TCP reader's text ("读取失败") is the desktop's own; a WebSocket close carries none.
      this.push({ type: "closed", reason: transport === "TCP" ? item.error.message : "连接已关闭" });
      link.end();
    });
  }
}

// A page of `context` whose top frame has the desktop host, linked to `server` over the given
// transport ("TCP" or "HTTP"), and with `market` also answering the market methods from the
// server's market folder; `settings` are further fields of the host's settings record. The host
// object's record of calls is `RedoviZaza.fake.calls`.
export async function openDesktopPage(context, server, transport, { market = false, settings = {} } = {}) {
  const page = await context.newPage();
  const link = new HostLink(page);
  const port = transport === "TCP" ? server.ports.tcp : server.ports.http;
  await page.route(`**${LINK_PATH}`, async (route) => {
    if (route.request().frame() !== page.mainFrame()) return route.abort();
    let reply;
    try {
      const { method, args, settings } = route.request().postDataJSON();
      reply = { value: await link.call(method, args, settings) };
    } catch (error) {
      reply = { error: error instanceof Error ? error.message : String(error) };
    }
    return route.fulfill({ contentType: "application/json", body: JSON.stringify(reply) });
  });
  await page.addInitScript({ content: initScript({ ...settings, host: "127.0.0.1", port, transport }, market) });
  return {
    page,
    close: () => link.close(),
    // The host methods the page called, as [name, ...arguments].
    calls: () => page.evaluate(() => window.RedoviZaza.fake.calls),
  };
}
