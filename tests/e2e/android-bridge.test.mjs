// The Android host object over a fake `VexaBridge` in Chromium: request ids and forms, replies
// matched by id in any order, what a reply cannot match, the time limits on the page's clock,
// `ready`, `settings` and `configure`.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { EACH_TEST, launchChromium } from "./harness.mjs";

const SCRIPT = await readFile(new URL("../../web/android-bridge.js", import.meta.url), "utf8");
const ORIGIN = "http://bridge.test";
const SETTINGS = { host: "rooms.example", port: 8888, transport: "TCP", nickname: "阿青", sound: false, motion: true };

// The host side, written into the page before the bridge script runs: it records every request
// and lets the test answer them (`answer`, or `raw` for any message text).
function fakeBridge({ throwing = false } = {}) {
  const requests = [];
  window.VexaBridge = {
    onmessage: null,
    postMessage(text) {
      if (throwing) throw new Error("bridge gone");
      requests.push(JSON.parse(text));
      requests.texts = [...(requests.texts ?? []), text];
    },
  };
  window.host = {
    requests,
    raw: (data) => window.VexaBridge.onmessage({ data }),
    answer: (reply) => window.host.raw(JSON.stringify(reply)),
  };
  // Every call's outcome, by a name the test chooses: {value} or {error}.
  window.outcomes = {};
  // Returns nothing, so that page.evaluate does not wait for the call.
  window.track = (name, promise) => {
    promise.then(
      (value) => (window.outcomes[name] = { value: value === undefined ? "(undefined)" : value }),
      (error) => (window.outcomes[name] = { error: error instanceof Error ? error.message : `not an Error: ${error}` }),
    );
  };
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

async function bridgePage(t, { bridge = {}, clock = false } = {}) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  // Paused: the page's time moves only when the test moves it.
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  if (bridge) await page.addInitScript(fakeBridge, bridge);
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/android-bridge.js") return route.fulfill({ contentType: "text/javascript; charset=utf-8", body: SCRIPT });
    return route.fulfill({ contentType: "text/html; charset=utf-8", body: '<!doctype html><script src="/android-bridge.js"></script>' });
  });
  await page.goto(`${ORIGIN}/`);
  return page;
}

const requests = (page) => page.evaluate(() => host.requests);
const outcome = (page, name) => page.waitForFunction((n) => outcomes[n], name).then((handle) => handle.jsonValue());
const answerSettings = (page, id = 1, settings = SETTINGS) =>
  page.evaluate(([i, s]) => host.answer({ id: i, value: JSON.stringify(s) }), [id, settings]);

describe("android bridge", () => {
  test("without VexaBridge the script defines nothing", EACH_TEST, async (t) => {
    const page = await bridgePage(t, { bridge: null });
    assert.equal(await page.evaluate(() => typeof window.RedoviZaza), "undefined");
  });

  test("ready asks for the settings first, and settings() answers the copy at once", EACH_TEST, async (t) => {
    const page = await bridgePage(t);
    await page.evaluate(() => track("ready", RedoviZaza.ready));
    assert.deepEqual(await requests(page), [{ id: 1, method: "settings", args: [] }]);
    assert.equal(await page.evaluate(() => host.requests.texts[0]), '{"id":1,"method":"settings","args":[]}');
    assert.deepEqual(
      await page.evaluate(() => ({ platform: RedoviZaza.platform, settings: RedoviZaza.settings(), frozen: Object.isFrozen(RedoviZaza) })),
      { platform: "ANDROID", settings: "{}", frozen: true },
    );
    await answerSettings(page);
    assert.deepEqual(await outcome(page, "ready"), { value: "(undefined)" });
    assert.deepEqual(JSON.parse(await page.evaluate(() => RedoviZaza.settings())), SETTINGS);
  });

  test("ready fails on a settings answer that is not JSON and keeps the empty copy", EACH_TEST, async (t) => {
    const page = await bridgePage(t);
    await page.evaluate(() => track("ready", RedoviZaza.ready));
    await page.evaluate(() => host.answer({ id: 1, value: "{not json" }));
    assert.ok((await outcome(page, "ready")).error);
    assert.equal(await page.evaluate(() => RedoviZaza.settings()), "{}");
  });

  test("a settings answer that is JSON but no record reads as an empty record", EACH_TEST, async (t) => {
    const page = await bridgePage(t);
    await page.evaluate(() => track("ready", RedoviZaza.ready));
    await page.evaluate(() => host.answer({ id: 1, value: "[1,2]" }));
    assert.deepEqual(await outcome(page, "ready"), { value: "(undefined)" });
    assert.equal(await page.evaluate(() => RedoviZaza.settings()), "{}");
  });

  test("calls carry rising ids and every argument, and replies in any order find their calls", EACH_TEST, async (t) => {
    const page = await bridgePage(t);
    await page.evaluate(() => {
      track("send", RedoviZaza.send("AAAA"));
      track("call", RedoviZaza.extensionCall('{"method":"ping"}', undefined, 3));
      track("close", RedoviZaza.closePeers());
    });
    assert.deepEqual((await requests(page)).slice(1), [
      { id: 2, method: "send", args: ["AAAA"] },
      { id: 3, method: "extensionCall", args: ['{"method":"ping"}', null, 3] },
      { id: 4, method: "closePeers", args: [] },
    ]);
    await page.evaluate(() => {
      host.answer({ id: 4, value: true });
      host.answer({ id: 2, value: false });
      host.answer({ id: 3, value: { pong: 1 } });
    });
    assert.deepEqual(await outcome(page, "call"), { value: { pong: 1 } });
    assert.deepEqual(await page.evaluate(() => outcomes), {
      send: { value: false },
      call: { value: { pong: 1 } },
      close: { value: true },
    });
  });

  test("every member the page calls reaches the host under its own name", EACH_TEST, async (t) => {
    const page = await bridgePage(t);
    const names = await page.evaluate(() => {
      const members = Object.keys(RedoviZaza).filter((name) => typeof RedoviZaza[name] === "function");
      for (const name of members) if (name !== "settings" && name !== "configure") RedoviZaza[name]("x").catch(() => {});
      return members;
    });
    const forwarded = [
      "connect", "disconnect", "send", "udpRegister", "openPeer", "sendPeer", "closePeers", "roomActive",
      "extensionActivate", "extensionCall", "extensionClose", "checkUpdate", "installUpdate", "exitApp",
      "marketFetch", "secureRead", "secureWrite", "extensionPrepare", "marketDownload",
    ];
    assert.deepEqual(names.sort(), [...forwarded, "settings", "configure"].sort());
    assert.deepEqual((await requests(page)).slice(1).map((r) => r.method).sort(), [...forwarded].sort());
  });

  // Each row: the message the host sends while a call with id N waits, and whether the call
  // settles on it. The rows share one page; each makes a call of its own.
  const REPLIES = [
    { name: "the text form of the id", data: (n) => `{"id":"${n}","value":1}`, settles: false },
    { name: "an unknown id", data: () => '{"id":99999,"value":1}', settles: false },
    { name: "no id", data: () => '{"value":1}', settles: false },
    { name: "an id of __proto__", data: () => '{"id":"__proto__","value":1}', settles: false },
    { name: "an id of constructor", data: () => '{"id":"constructor","value":1}', settles: false },
    { name: "a message that is not JSON", data: (n) => `{id:${n}}`, settles: false },
    { name: "a JSON value that is no object", data: (n) => `${n}`, settles: false },
    { name: "an id written as N.0", data: (n) => `{"id":${n}.0,"value":"same number"}`, settles: { value: "same number" } },
    { name: "an empty error", data: (n) => `{"id":${n},"error":"","value":7}`, settles: { value: 7 } },
    { name: "an error beside a value", data: (n) => `{"id":${n},"error":"房间已满","value":7}`, settles: { error: "房间已满" } },
    { name: "no value", data: (n) => `{"id":${n}}`, settles: { value: "(undefined)" } },
    { name: "an error only under __proto__", data: (n) => `{"id":${n},"__proto__":{"error":"x"},"value":5}`, settles: { value: 5 } },
  ];
  test("what a reply matches", EACH_TEST, async (t) => {
    const page = await bridgePage(t);
    let id = 1;
    for (const row of REPLIES) {
      await t.test(`a reply with ${row.name}`, async () => {
        id += 1;
        const name = `call ${id}`;
        await page.evaluate((n) => track(n, RedoviZaza.roomActive(true)), name);
        await page.evaluate((data) => host.raw(data), row.data(id));
        if (row.settles) {
          assert.deepEqual(await outcome(page, name), row.settles);
          // A second answer to a settled call is ignored.
          await page.evaluate((n) => host.answer({ id: n, error: "too late" }), id);
          assert.deepEqual(await page.evaluate((n) => outcomes[n], name), row.settles);
        } else {
          assert.equal(await page.evaluate((n) => outcomes[n], name), undefined);
          await page.evaluate((n) => host.answer({ id: n, value: "matched" }), id);
          assert.deepEqual(await outcome(page, name), { value: "matched" });
        }
      });
    }
  });

  // Time limits on the page's clock: the downloads wait 180000 ms, every other call 65000 ms.
  const LIMITS = [
    { method: "extensionPrepare", limit: 180000 },
    { method: "marketDownload", limit: 180000 },
    { method: "connect", limit: 65000 },
    { method: "secureRead", limit: 65000 },
  ];
  for (const { method, limit } of LIMITS) {
    test(`${method} is answered up to ${limit} ms and fails with the time-out after`, EACH_TEST, async (t) => {
      const page = await bridgePage(t, { clock: true });
      await page.evaluate((m) => {
        track("early", RedoviZaza[m]("{}"));
        track("late", RedoviZaza[m]("{}"));
      }, method);
      await page.clock.runFor(limit - 1000);
      await page.evaluate(() => host.answer({ id: 2, value: "in time" }));
      assert.deepEqual(await outcome(page, "early"), { value: "in time" });
      await page.clock.runFor(999);
      assert.equal(await page.evaluate(() => outcomes.late), undefined);
      await page.clock.runFor(1);
      assert.deepEqual(await outcome(page, "late"), { error: "原生接口超时" });
      await page.evaluate(() => host.answer({ id: 3, value: "after the limit" }));
      assert.deepEqual(await page.evaluate(() => outcomes.late), { error: "原生接口超时" });
    });
  }

  test("ready fails with the time-out when the settings never come", EACH_TEST, async (t) => {
    const page = await bridgePage(t, { clock: true });
    await page.evaluate(() => track("ready", RedoviZaza.ready));
    await page.clock.runFor(64999);
    assert.equal(await page.evaluate(() => outcomes.ready), undefined);
    await page.clock.runFor(1);
    assert.deepEqual(await outcome(page, "ready"), { error: "原生接口超时" });
  });

  test("configure sends the text, then reloads the settings, and only then resolves", EACH_TEST, async (t) => {
    const page = await bridgePage(t);
    await answerSettings(page);
    await page.evaluate(() => RedoviZaza.ready);
    const changed = { ...SETTINGS, nickname: "新名字" };
    await page.evaluate((text) => track("configure", RedoviZaza.configure(text)), JSON.stringify(changed));
    assert.deepEqual((await requests(page))[1], { id: 2, method: "configure", args: [JSON.stringify(changed)] });
    await page.evaluate(() => host.answer({ id: 2, value: true }));
    await page.waitForFunction(() => host.requests.length === 3);
    assert.deepEqual((await requests(page))[2], { id: 3, method: "settings", args: [] });
    assert.equal(await page.evaluate(() => outcomes.configure), undefined);
    assert.equal(JSON.parse(await page.evaluate(() => RedoviZaza.settings())).nickname, "阿青");
    await answerSettings(page, 3, changed);
    assert.deepEqual(await outcome(page, "configure"), { value: "(undefined)" });
    assert.equal(JSON.parse(await page.evaluate(() => RedoviZaza.settings())).nickname, "新名字");
  });

  test("a refused configure rejects with the host's text and asks for no settings", EACH_TEST, async (t) => {
    const page = await bridgePage(t);
    await answerSettings(page);
    await page.evaluate(() => track("configure", RedoviZaza.configure("{}")));
    await page.evaluate(() => host.answer({ id: 2, error: "服务器设置无效" }));
    assert.deepEqual(await outcome(page, "configure"), { error: "服务器设置无效" });
    assert.equal((await requests(page)).length, 2);
    assert.deepEqual(JSON.parse(await page.evaluate(() => RedoviZaza.settings())), SETTINGS);
  });

  test("a failing postMessage rejects the call with that failure", EACH_TEST, async (t) => {
    const page = await bridgePage(t, { bridge: { throwing: true } });
    await page.evaluate(() => {
      track("ready", RedoviZaza.ready);
      track("exit", RedoviZaza.exitApp());
    });
    assert.deepEqual(await outcome(page, "ready"), { error: "bridge gone" });
    assert.deepEqual(await outcome(page, "exit"), { error: "bridge gone" });
  });
});
