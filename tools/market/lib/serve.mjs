// Serves a market folder over HTTP through the local room server's market serving, under
// "/plugins/" (the address a plain-browser page uses by default).
import { startRoomServer } from '../../room-server/server.mjs';

export async function serveMarket({ dir, host = '127.0.0.1', port = 0 }) {
  const server = await startRoomServer({ host, httpPort: port, marketDir: dir, https: false, keepEvents: false });
  return { url: `http://${host}:${server.ports.http}/plugins/`, close: () => server.close() };
}
