import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { fakeWindow, installFakeRedoviZaza, loadTransport } from "./fakes.mjs";

describe("plain browser host", () => {
  test("has no host object, no settings and no native calls", async () => {
    const transport = await loadTransport(fakeWindow());
    assert.equal(transport.native, null);
    assert.deepEqual(transport.settings(), {});
    assert.equal(await transport.nativeCall("connect", "{}"), undefined);
  });

  const addresses = [
    ["http://rooms.example/index.html", "rooms.example"],
    ["http://rooms.example:80/index.html", "rooms.example"],
    ["https://rooms.example:443/", "rooms.example"],
    ["https://rooms.example:8443/", "rooms.example:8443"],
    ["http://127.0.0.1:8080/", "127.0.0.1:8080"],
    ["http://[::1]:9000/", "[::1]:9000"],
  ];
  for (const [href, server] of addresses) {
    test(`keys the identity of ${href} by ${server}`, async () => {
      const transport = await loadTransport(fakeWindow({ href }));
      assert.equal(new transport.RoomClient().identityKey(), `vexa.identity.${server}`);
    });
  }
});

describe("desktop host", () => {
  test("reads the host object once, when loaded", async () => {
    const win = fakeWindow({ native: true });
    const transport = await loadTransport(win);
    const desktop = win.RedoviZaza;
    delete win.RedoviZaza;
    assert.equal(transport.native, desktop);
    assert.equal(transport.native.platform, "WINDOWS");
  });

  test("turns a bare failure text into an error whose message is that text", async () => {
    const win = fakeWindow({ native: { failures: { marketFetch: "插件市场连接失败" } } });
    const { nativeCall } = await loadTransport(win);
    await assert.rejects(nativeCall("marketFetch", "https://market.example/catalog.json", 4194304), (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.message, "插件市场连接失败");
      return true;
    });
    assert.deepEqual(win.host.calls, [["marketFetch", "https://market.example/catalog.json", 4194304]]);
  });

  test("passes an error object through unchanged and answers what the member answers", async () => {
    const failure = new Error("原生接口超时");
    const win = fakeWindow();
    win.RedoviZaza = {
      platform: "ANDROID",
      fail: () => Promise.reject(failure),
      echo(...args) {
        return Promise.resolve({ self: this === win.RedoviZaza, args });
      },
      empty: null,
    };
    const { nativeCall } = await loadTransport(win);
    await assert.rejects(nativeCall("fail"), (error) => error === failure);
    assert.deepEqual(await nativeCall("echo", 1, "a"), { self: true, args: [1, "a"] });
    assert.equal(await nativeCall("empty"), undefined);
    assert.equal(await nativeCall("missing"), undefined);
  });

  test("reads the settings afresh at every call", async () => {
    const win = fakeWindow({ native: { settings: { host: "rooms.example", port: 9000, nickname: "阿青" } } });
    const { settings, nativeCall, RoomClient } = await loadTransport(win);
    const client = new RoomClient();
    assert.equal(settings().nickname, "阿青");
    assert.equal(settings().version, "0.9.6");
    assert.equal(client.identityKey(), "vexa.identity.TCP://rooms.example:9000");
    const next = { nickname: "", sound: true, motion: false, host: " other.example ", port: 443, transport: "HTTPS" };
    assert.equal(await nativeCall("configure", JSON.stringify(next)), true);
    assert.equal(settings().motion, false);
    assert.equal(client.identityKey(), "vexa.identity.HTTPS://other.example:443");
  });

  test("the fake host object works from its source text alone, as a page gets it", async () => {
    const win = new EventTarget();
    const options = { settings: { nickname: "阿青" }, failures: { connect: "参数无效" } };
    new Function(`(${installFakeRedoviZaza})(this, ${JSON.stringify(options)});`).call(win);
    const events = [];
    win.addEventListener("native-room", (event) => events.push(event.detail));
    assert.equal(JSON.parse(win.RedoviZaza.settings()).nickname, "阿青");
    await assert.rejects(win.RedoviZaza.connect("{}"), (failure) => failure === "参数无效");
    assert.equal(await win.RedoviZaza.installUpdate(), true);
    assert.equal(events[0].type, "update");
  });

  for (const [name, answer] of [
    ["not JSON", () => "{"],
    ["not an object", () => "null"],
    ["a failure", () => {
      throw new Error("gone");
    }],
  ]) {
    test(`reads settings that are ${name} as an empty object`, async () => {
      const win = fakeWindow({ native: true });
      win.RedoviZaza.settings = answer;
      const { settings } = await loadTransport(win);
      assert.deepEqual(settings(), {});
    });
  }
});

describe("local storage", () => {
  const reads = [
    ["an absent key", undefined, "fallback"],
    ["an empty text", "", "fallback"],
    ["the JSON text null", "null", null],
    ["text that is not JSON", "{oops", "fallback"],
    ["a stored value", '{"clientId":"a"}', { clientId: "a" }],
    ["a stored false", "false", false],
  ];
  for (const [name, stored, expected] of reads) {
    test(`reads ${name}`, async () => {
      const win = fakeWindow({ storage: stored === undefined ? {} : { key: stored } });
      const { storageGet } = await loadTransport(win);
      assert.deepEqual(storageGet("key", "fallback"), expected);
      assert.equal(win.localStorage.items.get("key"), stored, "a read never rewrites the key");
    });
  }

  test("falls back to null when no fallback is given", async () => {
    const { storageGet } = await loadTransport(fakeWindow());
    assert.equal(storageGet("key"), null);
  });

  test("writes JSON text and reports whether the storage took it", async () => {
    const win = fakeWindow();
    const { storageGet, storageSet } = await loadTransport(win);
    assert.equal(storageSet("vexa.sound", false), true);
    assert.equal(win.localStorage.items.get("vexa.sound"), "false");
    win.localStorage.full = true;
    assert.equal(storageSet("vexa.sound", true), false);
    assert.equal(storageGet("vexa.sound", true), false, "a refused write leaves the old value");
  });

  test("treats a storage that throws as empty and unwritable", async () => {
    const win = fakeWindow({ storage: { key: "1" } });
    const { storageGet, storageSet } = await loadTransport(win);
    win.localStorage.throwing = true;
    assert.equal(storageGet("key", "fallback"), "fallback");
    assert.equal(storageSet("key", 2), false);
  });

  test("treats a window without storage as empty and unwritable", async () => {
    const win = fakeWindow();
    Object.defineProperty(win, "localStorage", {
      get() {
        throw new Error("SecurityError");
      },
    });
    const { storageGet, storageSet } = await loadTransport(win);
    assert.equal(storageGet("key", 7), 7);
    assert.equal(storageSet("key", 2), false);
  });
});

describe("ids and error texts", () => {
  test("makes ids of 32 lowercase hexadecimal characters", async () => {
    const { id } = await loadTransport(fakeWindow());
    const ids = Array.from({ length: 200 }, id);
    for (const value of ids) assert.match(value, /^[0-9a-f]{32}$/);
    assert.equal(new Set(ids).size, ids.length);
  });

  test("maps exactly the eight server codes", async () => {
    const { errors } = await loadTransport(fakeWindow());
    assert.deepEqual(errors, {
      SESSION_EXPIRED: "连接身份已过期",
      ROOM_NOT_FOUND: "房间已解散",
      NOT_HOST: "只有房主可以操作",
      TARGET_UNAVAILABLE: "对方暂时不在线",
      TIMEOUT: "房主没有及时回应",
      LIMIT_EXCEEDED: "请求过多，请稍后重试",
      SERVER_BUSY: "服务器繁忙",
      INVALID_ARGUMENT: "请求参数无效",
    });
  });
});
