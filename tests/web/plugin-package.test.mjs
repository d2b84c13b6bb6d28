// The market formats: each rule of a manifest and a release, in the order the checks apply them,
// the platform test before the API level, and binding comparison.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  PACKAGE_LIMIT,
  PLATFORMS,
  PLUGIN_API,
  binding,
  incompatibility,
  sameBinding,
  targetArtifact,
  validReleases,
  validateManifest,
  validateRelease,
} from "../../web/plugin-package.js";

const HASH_A = "a".repeat(64);
const HASH_B = "b".repeat(64);
const HASH_C = "c".repeat(64);

// The smallest valid manifest.
const smallest = () => ({
  schemaVersion: 1,
  id: "a.b",
  key: "k",
  name: "N",
  version: "1.0.0",
  hostApi: 1,
  protocol: "p",
  roomFeature: "0123456789abcdef0123456789abcdef",
  room: { minMembers: 1, maxMembers: 2 },
  targets: { web: { entry: "main.js" } },
  permissions: [],
  description: "",
});

const windowsNative = (exports = { play: "room.messaging" }) => ({ api: 1, kind: "exe", exports });
const androidNative = () => ({ api: 1, kind: "apk", exports: {}, packageName: "com.example.game", entry: "com.example.game.Main" });

// A manifest changed by `change`, which edits it in place.
const manifestWith = (change) => {
  const manifest = smallest();
  change(manifest);
  return manifest;
};

const word = (text) => `插件清单无效：${text}`;

describe("validateManifest", () => {
  const cases = [
    // [what, change, word of the failed rule or null when it passes]
    ["the smallest manifest", () => {}, null],
    ["no manifest", null, "格式版本"],
    ["schemaVersion 2", (m) => (m.schemaVersion = 2), "格式版本"],
    ["schemaVersion as text", (m) => (m.schemaVersion = "1"), "格式版本"],
    ["id a", (m) => (m.id = "a"), "插件 ID"],
    ["id a..b", (m) => (m.id = "a..b"), "插件 ID"],
    ["id A.b", (m) => (m.id = "A.b"), "插件 ID"],
    ["id 1a.b", (m) => (m.id = "1a.b"), "插件 ID"],
    ["id a-.b-", (m) => (m.id = "a-.b-"), null],
    ["id of 100 characters", (m) => (m.id = `a.${"b".repeat(98)}`), null],
    ["id of 101 characters", (m) => (m.id = `a.${"b".repeat(99)}`), "插件 ID"],
    ["id with a trailing line feed", (m) => (m.id = "a.b\n"), "插件 ID"],
    ["key of 40 characters", (m) => (m.key = "k".repeat(40)), null],
    ["key of 41 characters", (m) => (m.key = "k".repeat(41)), "界面标识"],
    ["key starting with a digit", (m) => (m.key = "1k"), "界面标识"],
    ["empty key", (m) => (m.key = ""), "界面标识"],
    ["name of 60 characters", (m) => (m.name = "名".repeat(60)), null],
    ["name of 61 characters", (m) => (m.name = "名".repeat(61)), "名称"],
    ["empty name", (m) => (m.name = ""), "名称"],
    ["version 01.2.3", (m) => (m.version = "01.2.3"), null],
    ["version 1.2", (m) => (m.version = "1.2"), "版本"],
    ["version 1.2.3-beta", (m) => (m.version = "1.2.3-beta"), "版本"],
    ["version with non-ASCII digits", (m) => (m.version = "1.2.٣"), "版本"],
    ["hostApi 0", (m) => (m.hostApi = 0), "SDK 版本"],
    ["hostApi 1.5", (m) => (m.hostApi = 1.5), "SDK 版本"],
    ["hostApi 2", (m) => (m.hostApi = 2), null],
    ["protocol of 79 characters", (m) => (m.protocol = "p".repeat(79)), null],
    ["protocol of 80 characters", (m) => (m.protocol = "p".repeat(80)), "业务协议"],
    ["roomFeature in capitals", (m) => (m.roomFeature = "0123456789ABCDEF0123456789ABCDEF"), "功能标识"],
    ["roomFeature of 31 characters", (m) => (m.roomFeature = "0".repeat(31)), "功能标识"],
    ["maxMembers 16", (m) => (m.room.maxMembers = 16), null],
    ["maxMembers 17", (m) => (m.room.maxMembers = 17), "人数范围"],
    ["minMembers 0", (m) => (m.room.minMembers = 0), "人数范围"],
    ["minMembers above maxMembers", (m) => (m.room = { minMembers: 3, maxMembers: 2 }), "人数范围"],
    ["non-integer counts", (m) => (m.room.maxMembers = 2.5), "人数范围"],
    ["empty targets", (m) => (m.targets = {}), "支持平台"],
    ["targets as an array", (m) => (m.targets = [{ entry: "main.js" }]), "支持平台"],
    ["permissions repeated", (m) => (m.permissions = ["voice", "voice"]), "接口范围"],
    ["an unknown permission", (m) => (m.permissions = ["camera"]), "接口范围"],
    ["every permission", (m) => (m.permissions = ["room.messaging", "storage.private", "network", "media", "voice"]), null],
    ["a target named linux", (m) => (m.targets.linux = { entry: "main.js" }), "未知平台"],
    ["entry src/main.js", (m) => (m.targets.web.entry = "src/main.js"), null],
    ["entry /main.js", (m) => (m.targets.web.entry = "/main.js"), "入口"],
    ["entry ./main.js", (m) => (m.targets.web.entry = "./main.js"), "入口"],
    ["entry src//main.js", (m) => (m.targets.web.entry = "src//main.js"), "入口"],
    ["entry src/../main.js", (m) => (m.targets.web.entry = "src/../main.js"), "入口"],
    ["entry main.mjs", (m) => (m.targets.web.entry = "main.mjs"), "入口"],
    ["a target that is not an object", (m) => (m.targets.web = null), "入口"],
    ["a false-like native", (m) => (m.targets.web.native = 0), null],
    ["a native component on the web target", (m) => (m.targets.web.native = windowsNative({})), "原生组件格式"],
    ["kind exe on android", (m) => (m.targets.android = { entry: "a.js", native: { ...androidNative(), kind: "exe" } }), "原生组件格式"],
    ["native api 2", (m) => (m.targets.windows = { entry: "a.js", native: { ...windowsNative({}), api: 2 } }), "原生组件格式"],
    ["32 exports", (m) => {
      m.permissions = ["media"];
      m.targets.windows = { entry: "a.js", native: windowsNative(Object.fromEntries(Array.from({ length: 32 }, (_, i) => [`m${i}`, "media"]))) };
    }, null],
    ["33 exports", (m) => {
      m.permissions = ["media"];
      m.targets.windows = { entry: "a.js", native: windowsNative(Object.fromEntries(Array.from({ length: 33 }, (_, i) => [`m${i}`, "media"]))) };
    }, "组件接口声明"],
    ["an export named platform", (m) => {
      m.permissions = ["media"];
      m.targets.windows = { entry: "a.js", native: windowsNative({ platform: "media" }) };
    }, "组件接口声明"],
    ["an export named Play", (m) => {
      m.permissions = ["media"];
      m.targets.windows = { entry: "a.js", native: windowsNative({ Play: "media" }) };
    }, "组件接口声明"],
    ["an export whose permission the manifest lacks", (m) => {
      m.targets.windows = { entry: "a.js", native: windowsNative({ play: "media" }) };
    }, "组件接口声明"],
    ["exports as an array", (m) => (m.targets.windows = { entry: "a.js", native: windowsNative([]) }), "组件接口声明"],
    ["an android component", (m) => (m.targets.android = { entry: "a.js", native: androidNative() }), null],
    ["an android packageName of two labels", (m) => {
      m.targets.android = { entry: "a.js", native: { ...androidNative(), packageName: "com.example", entry: "com.example.Main" } };
    }, "Android 组件入口"],
    ["an android entry without the dot", (m) => {
      m.targets.android = { entry: "a.js", native: { ...androidNative(), entry: "com.example.gameMain" } };
    }, "Android 组件入口"],
    ["cover assets/cover.png", (m) => (m.cover = "assets/cover.png"), null],
    ["cover assets/img/cover.png", (m) => (m.cover = "assets/img/cover.png"), "封面路径"],
    ["cover assets/cover.jpg", (m) => (m.cover = "assets/cover.jpg"), "封面路径"],
    ["a present null cover", (m) => (m.cover = null), "封面路径"],
    ["description of 1000 characters", (m) => (m.description = "d".repeat(1000)), null],
    ["description of 1001 characters", (m) => (m.description = "d".repeat(1001)), "简介"],
    ["no description", (m) => delete m.description, "简介"],
    // Order: the first failed rule decides.
    ["a bad id and a bad key", (m) => Object.assign(m, { id: "a", key: "" }), "插件 ID"],
    ["an undeclared permission in exports and a bad cover", (m) => {
      m.cover = "x";
      m.targets.windows = { entry: "a.js", native: windowsNative({ play: "media" }) };
    }, "组件接口声明"],
    ["a bad first target before a bad second one", (m) => {
      m.targets = { linux: { entry: "a.js" }, web: { entry: "/a.js" } };
    }, "未知平台"],
    ["a bad native on the first target before a bad entry on the second", (m) => {
      m.targets = { windows: { entry: "a.js", native: { api: 2 } }, web: { entry: "/a.js" } };
    }, "原生组件格式"],
  ];
  for (const [what, change, expected] of cases) {
    test(`${what}: ${expected ?? "passes"}`, () => {
      const manifest = change ? manifestWith(change) : undefined;
      if (expected === null) assert.equal(validateManifest(manifest), manifest);
      else assert.throws(() => validateManifest(manifest), { message: word(expected) });
    });
  }
});

// A valid release with a web target and a windows target with a native component.
function release() {
  const manifest = smallest();
  manifest.targets.windows = { entry: "main.js", native: windowsNative({ play: "media", stop: "media" }) };
  manifest.permissions = ["media"];
  return {
    id: "a.b",
    version: "1.0.0",
    release: HASH_C,
    manifest,
    artifacts: {
      web: { path: `a.b/1.0.0/web-${HASH_A}.json`, sha256: HASH_A, size: 10 },
      windows: {
        path: `a.b/1.0.0/windows-${HASH_B}.json`,
        sha256: HASH_B,
        size: 12,
        native: { api: 1, kind: "exe", exports: { play: "media", stop: "media" }, sha256: HASH_C, size: 99, path: `a.b/1.0.0/native-${HASH_C}.exe` },
      },
    },
  };
}

function androidRelease() {
  const r = release();
  r.manifest.targets = { android: { entry: "main.js", native: androidNative() } };
  r.artifacts = {
    android: {
      path: `a.b/1.0.0/android-${HASH_A}.json`,
      sha256: HASH_A,
      size: 5,
      native: { api: 1, kind: "apk", entry: "com.example.game.Main", packageName: "com.example.game", exports: {}, sha256: HASH_B, size: 7, versionCode: 3, path: `a.b/1.0.0/native-${HASH_B}.apk` },
    },
  };
  return r;
}

describe("validateRelease", () => {
  const web = (r) => r.artifacts.web;
  const component = (r) => r.artifacts.windows.native;
  const cases = [
    ["a valid release", release, () => {}, null],
    ["a valid android release", androidRelease, () => {}, null],
    ["no release", () => undefined, null, word("格式版本")],
    ["no manifest", release, (r) => delete r.manifest, word("格式版本")],
    ["an invalid manifest", release, (r) => (r.manifest.version = "1"), word("版本")],
    ["another id", release, (r) => (r.id = "a.c"), "插件发布身份无效"],
    ["another version", release, (r) => (r.version = "1.0.1"), "插件发布身份无效"],
    ["a release identifier in capitals", release, (r) => (r.release = HASH_C.toUpperCase()), "插件发布身份无效"],
    ["a package of 25165824 bytes", release, (r) => (web(r).size = PACKAGE_LIMIT), null],
    ["a package of 25165825 bytes", release, (r) => (web(r).size = PACKAGE_LIMIT + 1), "插件发布文件无效"],
    ["a package of 0 bytes", release, (r) => (web(r).size = 0), "插件发布文件无效"],
    ["a size as text", release, (r) => (web(r).size = "10"), "插件发布文件无效"],
    ["a size of 1e999 (Infinity once parsed)", release, (r) => (web(r).size = JSON.parse("1e999")), "插件发布文件无效"],
    ["a size of 1.5 bytes", release, (r) => (web(r).size = 1.5), "插件发布文件无效"],
    ["a missing artifact", release, (r) => delete r.artifacts.web, "插件发布文件无效"],
    ["artifacts that are no object", release, (r) => (r.artifacts = null), "插件发布文件无效"],
    ["a short hash", release, (r) => (web(r).sha256 = "a".repeat(63)), "插件发布文件无效"],
    ["a path with another id", release, (r) => (web(r).path = `a.c/1.0.0/web-${HASH_A}.json`), "插件发布文件无效"],
    ["a path with another version", release, (r) => (web(r).path = `a.b/1.0.1/web-${HASH_A}.json`), "插件发布文件无效"],
    ["a path with another platform", release, (r) => (web(r).path = `a.b/1.0.0/windows-${HASH_A}.json`), "插件发布文件无效"],
    ["a path with another hash", release, (r) => (web(r).path = `a.b/1.0.0/web-${HASH_B}.json`), "插件发布文件无效"],
    ["a malformed artifact for an untargeted platform", release, (r) => (r.artifacts.android = { path: "../x" }), null],
    ["an untargeted artifact whose size is no number", release, (r) => (r.artifacts.android = { size: { toString: 1 } }), null],
    ["a component the manifest does not declare", release, (r) => (web(r).native = component(r)), "缺少声明的原生组件"],
    ["a declared component missing", release, (r) => delete r.artifacts.windows.native, "缺少声明的原生组件"],
    ["exports in another order", release, (r) => (component(r).exports = { stop: "media", play: "media" }), "原生组件发布无效"],
    ["a component of 209715200 bytes", release, (r) => (component(r).size = 209715200), null],
    ["a component of 209715201 bytes", release, (r) => (component(r).size = 209715201), "原生组件发布无效"],
    ["a component kind apk on windows", release, (r) => Object.assign(component(r), { kind: "apk", path: `a.b/1.0.0/native-${HASH_C}.apk` }), "原生组件发布无效"],
    ["a component with api 2", release, (r) => (component(r).api = 2), "原生组件发布无效"],
    ["a component path with the wrong kind", release, (r) => (component(r).path = `a.b/1.0.0/native-${HASH_C}.apk`), "原生组件发布无效"],
    ["a component with an entry the declaration lacks", release, (r) => (component(r).entry = "x"), "原生组件发布无效"],
    ["an android component without versionCode", androidRelease, (r) => delete r.artifacts.android.native.versionCode, "原生组件发布无效"],
    ["an android component with another packageName", androidRelease, (r) => (r.artifacts.android.native.packageName = "com.example.other"), "原生组件发布无效"],
  ];
  for (const [what, make, change, expected] of cases) {
    test(`${what}: ${expected ?? "passes"}`, () => {
      const r = make();
      change?.(r);
      if (expected === null) assert.equal(validateRelease(r), r);
      else assert.throws(() => validateRelease(r), { message: expected });
    });
  }
});

describe("the files of a release", () => {
  test("targetArtifact gives the artifact of a targeted platform only", () => {
    const r = release();
    r.artifacts.android = { size: { toString: 1 } };
    assert.equal(targetArtifact(r, "web"), r.artifacts.web);
    assert.equal(targetArtifact(r, "android"), undefined);
    delete r.artifacts.windows;
    assert.equal(targetArtifact(r, "windows"), undefined);
    for (const broken of [undefined, { manifest: null }, { ...r, artifacts: [] }]) assert.equal(targetArtifact(broken, "web"), undefined);
  });

  test("validReleases keeps the valid releases in order and names each fault", () => {
    const renamed = release();
    renamed.id = "a.c";
    const good = [release(), androidRelease()];
    const { valid, faults } = validReleases([good[0], renamed, null, good[1]]);
    assert.deepEqual(valid, good);
    assert.deepEqual(faults, [{ id: "a.c", error: "插件发布身份无效" }, { id: null, error: word("格式版本") }]);
  });
});

describe("incompatibility", () => {
  const cases = [
    ["a web plugin on the web", { web: { entry: "a.js" } }, 1, "web", ""],
    ["web and android targets on windows", { web: { entry: "a.js" }, android: { entry: "a.js" } }, 1, "windows", "此插件不支持当前平台，支持：web / android"],
    ["a windows plugin for API 2", { windows: { entry: "a.js" } }, 2, "windows", "请更新维克萨房间后使用此插件"],
    ["another platform before a newer API", { windows: { entry: "a.js" } }, 2, "web", "此插件不支持当前平台，支持：windows"],
    ["a false-like target entry", { web: null, windows: { entry: "a.js" } }, 1, "web", "此插件不支持当前平台，支持：web / windows"],
  ];
  for (const [what, targets, hostApi, platform, expected] of cases) {
    test(what, () => assert.equal(incompatibility({ ...smallest(), targets, hostApi }, platform), expected));
  }

  test("the constants", () => {
    assert.equal(PLUGIN_API, 1);
    assert.deepEqual([...PLATFORMS], ["web", "android", "windows"]);
    assert.equal(PACKAGE_LIMIT, 25165824);
  });
});

describe("bindings", () => {
  test("binding takes the release's identity and its manifest's protocol, in that key order", () => {
    assert.equal(JSON.stringify(binding(release())), `{"id":"a.b","version":"1.0.0","release":"${HASH_C}","protocol":"p"}`);
  });

  const mine = { id: "a.b", version: "1.0.0", release: HASH_C, protocol: "p" };
  const cases = [
    ["equal bindings", mine, { ...mine }, true],
    ["another protocol", mine, { ...mine, protocol: "q" }, false],
    ["a binding and null", mine, null, false],
    ["null and a binding", null, mine, false],
    ["a number version in both", { ...mine, version: 1 }, { ...mine, version: 1 }, false],
    ["a missing field in both", { id: "a.b", version: "1.0.0", release: HASH_C }, { id: "a.b", version: "1.0.0", release: HASH_C }, false],
  ];
  for (const [what, a, b, expected] of cases) {
    test(`sameBinding: ${what}`, () => assert.equal(sameBinding(a, b), expected));
  }
});
