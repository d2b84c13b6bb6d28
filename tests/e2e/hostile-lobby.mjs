// What a hostile room server and a hostile but correctly signed market send the lobby, for the
// page suites and the real program alike: room records beside good rooms, releases beside good
// ones, and what the page shows of outside texts.
import { randomBytes } from "node:crypto";

const roomId = () => randomBytes(16).toString("hex");

// Two good rooms of `release`'s plugin named `prefix` 1 and 2, followed by records the page cannot
// use as they are. `shown`: the titles of the room cards the lobby should show, in order;
// `remove()` takes all of them off the server again.
export function hostileRooms(server, release, prefix) {
  const { id, version, release: hash, manifest } = release;
  const metadata = JSON.stringify({ id, version, release: hash, protocol: manifest.protocol });
  server.command({ cmd: "seedRooms", count: 2, namePrefix: prefix, metadata });
  const good = server.snapshot().rooms.filter((room) => room.name.startsWith(prefix));
  const record = (fields) => ({ ...good[0], roomId: roomId(), name: "坏记录", ...fields });
  const { locked, ...unlocked } = record({ name: "没有锁" });
  // As the server reads them from a control line: "__proto__" is a key like any other.
  const prototypeKey = JSON.parse(JSON.stringify(record({ name: "原型键" })).replace("{", '{"__proto__":{"locked":true},'));
  const records = [
    record({ name: { toString: 1 } }), // not text and not convertible: shown with an empty title
    record({ locked: "yes" }),
    record({ metadata: [metadata] }),
    record({ roomId: 7 }),
    { ...good[0], name: "重复的编号" }, // the first room's id again
    5, null, "房间", [],
    unlocked, // no lock at all: an open room
    prototypeKey,
  ];
  const { keys } = server.command({ cmd: "seedRecords", records });
  return {
    shown: [`${prefix}1`, `${prefix}2`, "", "没有锁", "原型键"],
    remove: () => server.command({ cmd: "removeRooms", roomIds: [...good.map((room) => room.roomId), ...keys] }),
  };
}

// A release of plugin `id` with a manifest `targets` and the artifacts of `sizes` (platform ->
// size; a text is written into the payload as it stands).
function release(id, name, targets, sizes) {
  const hash = randomBytes(32).toString("hex");
  return {
    id,
    version: "1.0.0",
    release: hash,
    manifest: {
      schemaVersion: 1, id, key: "k", name, version: "1.0.0", hostApi: 1, protocol: "p", roomFeature: "0".repeat(32),
      room: { minMembers: 1, maxMembers: 2 }, targets: Object.fromEntries(targets.map((t) => [t, { entry: "main.js" }])),
      permissions: [], description: "",
    },
    artifacts: Object.fromEntries(Object.entries(sizes).map(([platform, size]) => [
      platform, { path: `${id}/1.0.0/${platform}-${hash}.json`, sha256: hash, size },
    ])),
  };
}

// The payload text of the catalog `payload` with three releases more: one whose files for the
// platforms it does not target are no artifacts at all (shown, as it is fine where it runs), and
// two whose package sizes are no whole numbers (dropped). `before`: the market's names so far.
export function hostileCatalog(payload, before) {
  const catalog = JSON.parse(payload);
  const elsewhere = release("hostile.elsewhere", "只在安卓运行", ["android"], { android: 1 });
  elsewhere.artifacts.web = { size: { toString: 1 } };
  elsewhere.artifacts.windows = { size: { toString: 1 } };
  const everywhere = ["web", "android", "windows"];
  const infinite = release("hostile.infinite", "无穷大的包", everywhere, { web: "@1e999", android: "@1e999", windows: "@1e999" });
  const fraction = release("hostile.fraction", "半个字节的包", everywhere, { web: 1.5, android: 1.5, windows: 1.5 });
  catalog.releases.push(elsewhere, infinite, fraction);
  // JSON has no Infinity: the number is written as the catalog's maker wrote it.
  return { payload: JSON.stringify(catalog).replaceAll('"@1e999"', "1e999"), shown: [...before, "只在安卓运行"] };
}

// Runs in the page: every text of the lobby (home, dialogs, download box, toast) that holds one of
// `markers`, and whether it sits alone in an isolating element; texts that hold control characters.
export function outsideTexts(markers) {
  const roots = ["#rooms", "#installed", "#market-list", "#create-title", "#download-name", "#action-title", "#action-message", "#toast"];
  const isolated = [];
  const unisolated = [];
  const controls = [];
  for (const where of roots) {
    const root = document.querySelector(where);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.data;
      if (/[\u0000-\u001f\u007f-\u009f]/.test(text)) controls.push({ where, text });
      if (!markers.some((marker) => text.includes(marker))) continue;
      const holder = node.parentElement;
      const style = getComputedStyle(holder);
      const alone = holder.childNodes.length === 1 && holder.dir === "auto" && style.unicodeBidi === "isolate";
      (alone ? isolated : unisolated).push({ where, text });
    }
  }
  return { isolated, unisolated, controls };
}
