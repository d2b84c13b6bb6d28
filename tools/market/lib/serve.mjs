// Serves a market folder over HTTP under "/plugins/" with the room server's market serving: whole
// files, byte ranges (206 with content-range) and headers a page of another origin may read.
import { createServer } from 'node:http';
import { marketHandler } from '../../room-server/lib/market.mjs';

export async function serveMarket({ dir, host = '127.0.0.1', port = 0 }) {
  const market = marketHandler({ dir, prefix: '/plugins/' });
  const server = createServer(async (req, res) => {
    try {
      if (!(await market(req, res))) res.writeHead(404).end();
    } catch {
      if (!res.headersSent) res.writeHead(500);
      res.end();
    }
  });
  await new Promise((done, failed) => {
    server.once('error', failed);
    server.listen(port, host, done);
  });
  return {
    url: `http://${host}:${server.address().port}/plugins/`,
    close: () => new Promise((done) => {
      server.close(done);
      server.closeAllConnections();
    }),
  };
}
