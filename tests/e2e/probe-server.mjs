// A small HTTP and WebSocket server on loopback that only counts what reaches it, by path: the
// sandbox suites point a plugin's every way out at it and then ask which of them arrived.
import { once } from "node:events";
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

// One transparent pixel, for the image probe.
const PIXEL = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");

export async function startProbeServer() {
  const hits = [];
  const server = createServer((request, response) => {
    const { pathname } = new URL(request.url, "http://probe");
    hits.push(pathname);
    if (pathname.endsWith(".png")) {
      response.writeHead(200, { "Content-Type": "image/png", "Content-Length": PIXEL.length }).end(PIXEL);
      return;
    }
    response.writeHead(200, { "Content-Type": "text/plain", "Access-Control-Allow-Origin": "*" }).end("probe");
  });
  // A WebSocket upgrade is counted and accepted, so the client sees it open.
  const sockets = new WebSocketServer({ noServer: true });
  server.on("upgrade", (request, socket, head) => {
    hits.push(new URL(request.url, "http://probe").pathname);
    sockets.handleUpgrade(request, socket, head, (connection) => connection.on("error", () => {}));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  return {
    port,
    hits,
    // Addresses for one run of the probes, each on a path of its own under `run`.
    urls(run) {
      const at = (name, scheme = "http") => `${scheme}://127.0.0.1:${port}/${run}/${name}`;
      return {
        fetch: at("fetch"),
        socket: at("socket", "ws"),
        image: at("image.png"),
        blobWorker: at("blob-worker"),
        dataWorker: at("data-worker"),
        form: at("form"),
        top: at("top"),
        popup: at("popup"),
      };
    },
    reached: (run) => hits.filter((path) => path.startsWith(`/${run}/`)).map((path) => path.slice(run.length + 2)).sort(),
    close: () => {
      for (const client of sockets.clients) client.terminate();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
