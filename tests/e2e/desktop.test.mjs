// The page with the desktop host object in its top frame: the room client reaches the room
// server only through the host's methods and events, and the host object keeps its contract.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { decodeFrame } from "../../tools/room-server/lib/frame.mjs";
import { DESKTOP_TCP, DESKTOP_WS, EACH_TEST, WAIT_MS, browserSuite } from "./harness.mjs";
import { HOST_CONTRACT, hostContractScript } from "./host-contract.mjs";

const suite = browserSuite();

const LINKS = [
  [DESKTOP_TCP, "tcp", "正在与服务端进行加密握手…"],
  [DESKTOP_WS, "ws", "正在建立服务端 WebSocket 通道…"],
];

describe("desktop host", () => {
  for (const [host, transport, handshake] of LINKS) {
    test(`${host.name}: the room client goes through the host object, never a socket of its own`, EACH_TEST, async () => {
      const { view } = suite.server;
      const user = await suite.open(host);
      const sockets = [];
      user.page.on("websocket", (socket) => sockets.push(socket.url()));
      assert.equal(await user.page.evaluate(() => room.transport.native === window.RedoviZaza), true);

      const from = view.mark();
      const { identity, conn } = await user.connect();
      await view.waitFor({ event: "connection", conn, transport }, { from, timeoutMs: WAIT_MS });
      const statuses = (await user.events("status")).map(({ args }) => args[0]);
      assert.deepEqual(statuses, ["正在连接服务器…", "正在解析并连接服务端…", handshake]);

      const roomType = `e2e.desktop.${transport}`;
      const room = await user.call("createRoom", { roomType, name: "桌面房间" });
      await view.waitFor({ event: "room", action: "created", roomId: room.roomId, clientId: identity.clientId }, { from });
      assert.deepEqual((await user.call("listRooms", { roomType })).map((r) => r.roomId), [room.roomId]);

      await user.call("disconnect");
      const closed = await user.next("closed");
      assert.equal(closed.args[0], "已断开连接");
      await view.waitFor({ event: "end", conn }, { from, timeoutMs: WAIT_MS });

      const calls = await user.desktop.calls();
      assert.deepEqual(calls.map(([name]) => name), ["connect", "send", "send", "disconnect", "closePeers"]);
      assert.deepEqual(calls[0], ["connect", "{}"]);
      const ops = calls.filter(([name]) => name === "send").map(([, data]) => {
        const frame = decodeFrame(Buffer.from(data, "base64"));
        return [frame.kind, frame.control.toString().split("\n")[0]];
      });
      assert.deepEqual(ops, [[16, "op:100"], [16, "op:101"]]);
      assert.deepEqual(sockets, []);
    });
  }

  test("the host object keeps its contract", EACH_TEST, async (t) => {
    const user = await suite.open(DESKTOP_TCP);
    const results = await user.page.evaluate(hostContractScript());
    assert.deepEqual(results.map((result) => result.name), HOST_CONTRACT.map((row) => row.name));
    for (const { name, problems } of results) {
      await t.test(name, () => assert.deepEqual(problems, []));
    }
  });
});
