// The page's bridge object as the init script defines it, run against a scripted native side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../src/main/init_script.cpp', import.meta.url), 'utf8');
const INIT_SCRIPT = /INIT_SCRIPT = R"JS\(([\s\S]*?)\)JS"/.exec(source)[1];
const SETTINGS = '{"host":"h","port":1,"transport":"TCP","nickname":"n","sound":true,"motion":false,"version":"0.9.6","platform":"WINDOWS"}';

// A page with the script injected. `answer(method, args)` plays native code: it returns a
// value, throws a text, or returns a promise of either.
function page({ answer = () => true, top = true } = {}) {
  const document = new EventTarget();
  const calls = [];
  const logs = [];
  document.fullscreenElement = null;
  document.exitFullscreen = async () => { document.fullscreenElement = null; calls.push({ method: '(exitFullscreen)' }); };
  document.addEventListener('vexa-native-call', async (event) => {
    const { id, command, payload } = JSON.parse(event.detail);
    calls.push({ command, ...payload });
    let reply;
    try { reply = { id, ok: true, value: await answer(payload.method, payload.args) }; }
    catch (error) { reply = { id, ok: false, error }; }
    document.dispatchEvent(new CustomEvent('vexa-native-reply', { detail: JSON.stringify(reply) }));
  });
  const context = { document, CustomEvent, console: { error: (...parts) => logs.push(parts.join(' ')) } };
  context.window = context;
  context.top = top ? context : {};
  vm.createContext(context);
  vm.runInContext(INIT_SCRIPT.replaceAll('__VEXA_SETTINGS__', SETTINGS).replaceAll('__VEXA_BRIDGE_TOKEN__', '"T"'), context);
  return { bridge: context.RedoviZaza, calls, logs, document };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

test('a nested frame gets no bridge', () => {
  assert.equal(page({ top: false }).bridge, undefined);
});

test('every member ends in native_call with its arguments and the token', async () => {
  const { bridge, calls } = page();
  assert.equal(bridge.platform, 'WINDOWS');
  assert.equal(await bridge.disconnect(), true);
  await bridge.udpRegister('id', 'ticket', 9);
  await bridge.installUpdate();
  assert.deepEqual(calls, [
    { command: 'native_call', method: 'disconnect', args: [], token: 'T' },
    { command: 'native_call', method: 'udpRegister', args: ['id', 'ticket', 9], token: 'T' },
    { command: 'native_call', method: 'checkUpdate', args: [], token: 'T' },
  ]);
  assert.ok(Object.isFrozen(bridge));
});

test('rejections carry the bare native text', async () => {
  const { bridge } = page({ answer: () => { throw '未知本地接口'; } });
  await assert.rejects(bridge.send('AA=='), (error) => error === '未知本地接口');
});

test('settings start as loaded and follow only a successful configure', async () => {
  const stored = SETTINGS.replace('"n"', '"new"');
  let refuse = true;
  const { bridge } = page({
    answer: (method) => {
      if (method !== 'configure') return true;
      if (refuse) throw '服务器设置无效';
      return stored;
    },
  });
  assert.equal(bridge.settings(), SETTINGS);
  await assert.rejects(bridge.configure('{}'), (error) => error === '服务器设置无效');
  assert.equal(bridge.settings(), SETTINGS);
  refuse = false;
  assert.equal(await bridge.configure('{}'), true);
  assert.equal(bridge.settings(), stored);
});

test('save calls run one after another, also after a failure', async () => {
  const order = [];
  let finishWrite;
  const { bridge } = page({
    answer: (method) => {
      order.push(`start ${method}`);
      if (method === 'secureWrite') return new Promise((_, reject) => { finishWrite = () => { order.push('write failed'); reject('插件保存失败'); }; });
      return 'saved text';
    },
  });
  const write = bridge.secureWrite('ns', 'x');
  const read = bridge.secureRead('ns');
  await tick();
  assert.deepEqual(order, ['start secureWrite']);
  finishWrite();
  await assert.rejects(write, (error) => error === '插件保存失败');
  assert.equal(await read, 'saved text');
  assert.deepEqual(order, ['start secureWrite', 'write failed', 'start secureRead']);
});

test('fullscreen changes reach native code in order, one after the other', async () => {
  const pending = [];
  const { calls, document, logs } = page({ answer: () => new Promise((resolve, reject) => pending.push({ resolve, reject })) });
  document.fullscreenElement = {};
  document.dispatchEvent(new Event('fullscreenchange'));
  document.fullscreenElement = null;
  document.dispatchEvent(new Event('fullscreenchange'));
  await tick();
  assert.deepEqual(calls.map((c) => c.args), [[true]]);
  pending[0].resolve(true);
  await tick(); await tick();
  assert.deepEqual(calls.map((c) => c.args), [[true], [false]]);
  // A refused change leaves the element's fullscreen when one is still shown.
  document.fullscreenElement = {};
  pending[1].resolve(true);
  document.dispatchEvent(new Event('fullscreenchange'));
  await tick(); await tick();
  pending[2].reject('切换全屏失败：no');
  await tick(); await tick();
  assert.equal(logs[0], 'Windows fullscreen: 切换全屏失败：no');
  assert.equal(calls.at(-1).method, '(exitFullscreen)');
});
