// The plugin runtime in a plain browser, where the page has no host object: no component is
// started, and the host-only plugin methods refuse with their own texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { installPage, runtimeRig } from "./runtime-rig.mjs";

installPage({ native: false });
const transport = await import("../../web/transport.js");
const { PluginRuntime } = await import("../../web/plugin-runtime.js");

test("without a host: platform web, no component, host-only methods refused", async (t) => {
  const rig = runtimeRig(t, { PluginRuntime, transport });
  const plugin = await rig.open({ permissions: ["storage.private", "media"], native: { seek: "media" }, targets: ["web", "windows"] });
  const bootstrap = await plugin.ready();
  assert.equal(bootstrap.platform, "web");
  assert.equal(bootstrap.nativeComponent, null, "the web artifact carries no component");
  assert.equal(rig.runtime.active.componentSession, undefined);
  for (const [method, ...args] of [["native", "seek"], ["native", "roomActive"], ["storage.secureRead"], ["storage.secureWrite", "{}"]]) {
    const reply = await plugin.request(method, ...args);
    assert.equal(reply.error.message, method === "native" ? "当前平台没有原生接口" : "此平台使用插件私有浏览器存储", method);
  }
  const closing = rig.runtime.close();
  await plugin.until(() => plugin.named("dispose").length > 0);
  await plugin.call("plugin.disposed");
  await closing;
  assert.equal(rig.runtime.active, null);
  assert.deepEqual(rig.events.map(([name]) => name), ["open", "close"]);
});
