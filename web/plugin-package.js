// Formats of the plugin market: a plugin's manifest, one published release of it with its package
// and native component files, and the binding a room is tied to. Pure checks, no state, no I/O;
// every check throws at the first rule that fails, with the text the user sees.

export const PLUGIN_API = 1;
export const PLATFORMS = Object.freeze(["web", "android", "windows"]);
export const PACKAGE_LIMIT = 25165824;
export const COMPONENT_LIMIT = 209715200;
// What a page accepts of a catalog: the bytes of "catalog.json" and the number of its releases.
export const CATALOG_LIMIT = 4194304;
export const MAX_RELEASES = 10000;

const PERMISSIONS = ["room.messaging", "storage.private", "network", "media", "voice"];
const NATIVE_KIND = { android: "apk", windows: "exe" };
// Export names that would shadow members of the component object the plugin is given.
const RESERVED_EXPORTS = ["constructor", "prototype", "platform", "udpRegister", "openPeer", "closePeers", "roomActive"];
const MAX_EXPORTS = 32;

const PLUGIN_ID = /^[a-z][a-z0-9-]*(?:\.[a-z][a-z0-9-]*)+$/;
const INTERFACE_KEY = /^[a-z][a-z0-9-]*$/;
const VERSION = /^[0-9]+\.[0-9]+\.[0-9]+$/;
const HEX_32 = /^[0-9a-f]{32}$/;
const HEX_64 = /^[0-9a-f]{64}$/;
const ENTRY_CHARS = /^[A-Za-z0-9_./-]+$/;
const EXPORT_NAME = /^[a-z][A-Za-z0-9]*$/;
const PACKAGE_NAME = /^[a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*){2,}$/;
const COVER = /^assets\/[A-Za-z0-9_-]+\.(?:svg|png|webp)$/;

const MANIFEST_INVALID = "插件清单无效：";
const RELEASE_IDENTITY_INVALID = "插件发布身份无效";
const RELEASE_FILE_INVALID = "插件发布文件无效";
const NATIVE_MISSING = "缺少声明的原生组件";
const NATIVE_RELEASE_INVALID = "原生组件发布无效";

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isText = (value) => typeof value === "string";
const textOf = (value, min, max) => isText(value) && value.length >= min && value.length <= max;
const sizeOf = (value, max) => Number.isSafeInteger(value) && value >= 1 && value <= max;
// Compared as JSON text: compact, keys in the order they were parsed.
const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function fail(text) {
  throw new Error(text);
}

function validEntry(entry) {
  if (!isText(entry) || !ENTRY_CHARS.test(entry) || !entry.endsWith(".js") || entry.startsWith("/")) return false;
  return entry.split("/").every((part) => part !== "" && part !== "." && part !== "..");
}

function validRoom(room) {
  if (!isRecord(room)) return false;
  const { minMembers, maxMembers } = room;
  return Number.isInteger(minMembers) && Number.isInteger(maxMembers) && minMembers >= 1 && minMembers <= maxMembers && maxMembers <= 16;
}

function validPermissions(permissions) {
  return Array.isArray(permissions)
    && permissions.every((name) => PERMISSIONS.includes(name))
    && new Set(permissions).size === permissions.length;
}

function validExports(exports, permissions) {
  if (!isRecord(exports)) return false;
  const entries = Object.entries(exports);
  return entries.length <= MAX_EXPORTS && entries.every(([name, permission]) =>
    name.length <= 40 && EXPORT_NAME.test(name) && !RESERVED_EXPORTS.includes(name)
    && isText(permission) && permissions.includes(permission));
}

// The rules of one target, in order; the word of the first that fails, or nothing.
function targetFault(platform, target, permissions) {
  if (!PLATFORMS.includes(platform)) return "未知平台";
  if (!validEntry(target?.entry)) return "入口";
  const native = target.native;
  if (!native) return null;
  if (native.api !== 1 || !Object.hasOwn(NATIVE_KIND, platform) || native.kind !== NATIVE_KIND[platform]) return "原生组件格式";
  if (!validExports(native.exports, permissions)) return "组件接口声明";
  if (platform === "android") {
    const { packageName, entry } = native;
    if (!isText(packageName) || !PACKAGE_NAME.test(packageName) || !isText(entry) || !entry.startsWith(`${packageName}.`)) {
      return "Android 组件入口";
    }
  }
  return null;
}

// The word of the first manifest rule that fails, or nothing.
function manifestFault(m) {
  if (!isRecord(m) || m.schemaVersion !== 1) return "格式版本";
  if (!textOf(m.id, 1, 100) || !PLUGIN_ID.test(m.id)) return "插件 ID";
  if (!textOf(m.key, 1, 40) || !INTERFACE_KEY.test(m.key)) return "界面标识";
  if (!textOf(m.name, 1, 60)) return "名称";
  if (!isText(m.version) || !VERSION.test(m.version)) return "版本";
  if (!Number.isInteger(m.hostApi) || m.hostApi <= 0) return "SDK 版本";
  if (!textOf(m.protocol, 1, 79)) return "业务协议";
  if (!isText(m.roomFeature) || !HEX_32.test(m.roomFeature)) return "功能标识";
  if (!validRoom(m.room)) return "人数范围";
  if (!isRecord(m.targets) || Object.keys(m.targets).length === 0) return "支持平台";
  if (!validPermissions(m.permissions)) return "接口范围";
  for (const [platform, target] of Object.entries(m.targets)) {
    const fault = targetFault(platform, target, m.permissions);
    if (fault) return fault;
  }
  if (Object.hasOwn(m, "cover") && !(isText(m.cover) && COVER.test(m.cover))) return "封面路径";
  if (!textOf(m.description, 0, 1000)) return "简介";
  return null;
}

export function validateManifest(manifest) {
  const fault = manifestFault(manifest);
  if (fault) fail(MANIFEST_INVALID + fault);
  return manifest;
}

// A field the descriptor copies from the declaration: present with the same value exactly when
// the declaration has it.
const copied = (descriptor, declaration, key) =>
  Object.hasOwn(declaration, key)
    ? Object.hasOwn(descriptor, key) && sameJson(descriptor[key], declaration[key])
    : !Object.hasOwn(descriptor, key);

function validDescriptor(release, platform, descriptor, declaration) {
  const kind = NATIVE_KIND[platform];
  return isRecord(descriptor)
    && descriptor.api === 1
    && descriptor.kind === kind
    && descriptor.kind === declaration.kind
    && copied(descriptor, declaration, "entry")
    && copied(descriptor, declaration, "packageName")
    && sameJson(descriptor.exports, declaration.exports)
    && isText(descriptor.sha256) && HEX_64.test(descriptor.sha256)
    && sizeOf(descriptor.size, COMPONENT_LIMIT)
    && (platform !== "android" || sizeOf(descriptor.versionCode, Number.MAX_SAFE_INTEGER))
    && descriptor.path === `${release.id}/${release.version}/native-${descriptor.sha256}.${kind}`;
}

function validArtifact(release, platform, artifact) {
  return isRecord(artifact)
    && isText(artifact.sha256) && HEX_64.test(artifact.sha256)
    && sizeOf(artifact.size, PACKAGE_LIMIT)
    && artifact.path === `${release.id}/${release.version}/${platform}-${artifact.sha256}.json`;
}

// The package file of `platform`, when the release's manifest targets that platform: files a
// release carries for other platforms are no part of it, for its check and for whatever reads it.
export function targetArtifact(release, platform) {
  const targets = release?.manifest?.targets;
  const artifacts = release?.artifacts;
  if (!isRecord(targets) || !Object.hasOwn(targets, platform) || !isRecord(artifacts)) return undefined;
  return Object.hasOwn(artifacts, platform) ? artifacts[platform] : undefined;
}

export function validateRelease(release) {
  const manifest = validateManifest(release?.manifest);
  if (release.id !== manifest.id || release.version !== manifest.version || !isText(release.release) || !HEX_64.test(release.release)) {
    fail(RELEASE_IDENTITY_INVALID);
  }
  for (const [platform, target] of Object.entries(manifest.targets)) {
    const artifact = targetArtifact(release, platform);
    if (!validArtifact(release, platform, artifact)) fail(RELEASE_FILE_INVALID);
    if (Boolean(artifact.native) !== Boolean(target.native)) fail(NATIVE_MISSING);
    if (target.native && !validDescriptor(release, platform, artifact.native, target.native)) fail(NATIVE_RELEASE_INVALID);
  }
  return release;
}

// The releases of a catalog that pass `validateRelease`, in their order, and the failures of the
// others ({id, error}): one malformed release is the fault of its sender and leaves the rest usable.
export function validReleases(releases) {
  const valid = [];
  const faults = [];
  for (const release of releases) {
    try {
      valid.push(validateRelease(release));
    } catch (error) {
      faults.push({ id: isRecord(release) && isText(release.id) ? release.id : null, error: error.message });
    }
  }
  return { valid, faults };
}

export function incompatibility(manifest, platform) {
  const targets = isRecord(manifest?.targets) ? manifest.targets : {};
  if (!(Object.hasOwn(targets, platform) && targets[platform])) {
    return `此插件不支持当前平台，支持：${Object.keys(targets).join(" / ")}`;
  }
  if (manifest.hostApi !== PLUGIN_API) return "请更新维克萨房间后使用此插件";
  return "";
}

export function binding(release) {
  return { id: release.id, version: release.version, release: release.release, protocol: release.manifest.protocol };
}

export function sameBinding(a, b) {
  if (!a || !b) return false;
  return ["id", "version", "release", "protocol"].every((key) => isText(a[key]) && a[key] === b[key]);
}
