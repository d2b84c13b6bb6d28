// Test certificates made with the openssl command at start-up: a CA (its file is what a client
// trusts) with a server certificate for 127.0.0.1 and localhost, and a second, unrelated CA with
// an equal server certificate for the untrusted-certificate switch. Keys never leave the
// temporary directory, which the server removes when it closes.
import { execFile } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const openssl = (...args) => run('openssl', args);

async function chain(dir, name) {
  const path = (suffix) => join(dir, `${name}-${suffix}`);
  const curve = ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256'];
  await Promise.all([
    openssl('genpkey', ...curve, '-out', path('ca.key')),
    openssl('genpkey', ...curve, '-out', path('server.key')),
  ]);
  await openssl('req', '-x509', '-new', '-key', path('ca.key'), '-subj', `/CN=Room server ${name} test CA`,
    '-days', '7', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-out', path('ca.pem'));
  await openssl('req', '-new', '-key', path('server.key'), '-subj', '/CN=localhost', '-out', path('server.csr'));
  await writeFile(path('server.ext'), [
    'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=IP:127.0.0.1,DNS:localhost',
  ].join('\n'));
  await openssl('x509', '-req', '-in', path('server.csr'), '-CA', path('ca.pem'), '-CAkey', path('ca.key'),
    '-CAcreateserial', '-days', '7', '-extfile', path('server.ext'), '-out', path('server.pem'));
  const [key, cert] = await Promise.all([readFile(path('server.key')), readFile(path('server.pem'))]);
  return { caFile: path('ca.pem'), key, cert };
}

export async function makeCertificates(dir) {
  const [trusted, untrusted] = await Promise.all([chain(dir, 'trusted'), chain(dir, 'untrusted')]);
  return { caFile: trusted.caFile, trusted, untrusted };
}
