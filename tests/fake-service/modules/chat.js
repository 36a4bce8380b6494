// The chat server: IRC over TLS on loopback, scripted by the test.
//
// Every connection records exactly what the client wrote (as text and split into lines) and
// sends only what the test tells it to, so a test can check the login bytes, answer with 001,
// PING, room-state, user-state, chat and user-notice lines, and close on command.
//
// Servers (ports in the ready line):
//   chat             certificate of the fake's own host names (localhost, 127.0.0.1)
//   chat_wrong_host  a certificate from the same CA for another host name only
//
// Control endpoints under /__fake/:
//   GET  chat/connections           [{id, server, open, written, lines}] in connect order
//   POST chat/send {lines, conn?, server?}   writes each line + CR LF (conn: id, default newest)
//   POST chat/send {raw_b64, ...}   writes raw bytes
//   POST chat/close {conn?}         ends the connection (TLS close_notify, then FIN)
//   POST chat/reset                 forgets connections, closing open ones
//
// Loaded by fake.js through register(fake); run directly (node chat.js) it brings its own
// minimal host: a CA made with openssl, the control API on an HTTP port ("http" in the ready
// line) and exit when standard input closes.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const tls = require('tls');
const { execFileSync } = require('child_process');

function leafCert(dir, caPem, caKey, name, san) {
  const p = (n) => path.join(dir, n);
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', ...ec, '-keyout', p(`${name}.key`), '-out', p(`${name}.csr`), '-subj', `/CN=${name}`]);
  fs.writeFileSync(p(`${name}.ext`), [`subjectAltName=${san}`, 'basicConstraints=CA:FALSE',
    'keyUsage=digitalSignature,keyEncipherment', 'extendedKeyUsage=serverAuth', ''].join('\n'));
  run(['x509', '-req', '-in', p(`${name}.csr`), '-CA', caPem, '-CAkey', caKey, '-CAcreateserial',
    '-out', p(`${name}.pem`), '-days', '2', '-extfile', p(`${name}.ext`)]);
  return { cert: p(`${name}.pem`), key: p(`${name}.key`) };
}

function listenTls(opts, onConn) {
  return new Promise((resolve, reject) => {
    const server = tls.createServer(opts, onConn);
    server.on('tlsClientError', () => { /* a refused handshake is part of some tests */ });
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function register(fake) {
  const conns = [];
  const onConn = (serverName) => (socket) => {
    const c = { id: conns.length + 1, server: serverName, open: true, written: '', pending: '', lines: [], socket };
    conns.push(c);
    socket.setEncoding('utf8');
    socket.on('data', (d) => {
      c.written += d;
      c.pending += d;
      let nl;
      while ((nl = c.pending.indexOf('\n')) >= 0) {
        const line = c.pending.slice(0, nl).replace(/\r$/, '');
        c.pending = c.pending.slice(nl + 1);
        c.lines.push(line);
        fake.record({ scheme: 'irc', method: 'LINE', path: '/chat', conn: c.id, body: line });
      }
    });
    socket.on('close', () => { c.open = false; });
    socket.on('error', () => { c.open = false; });
  };

  const certDir = path.dirname(fake.certs.ca);
  const caKey = path.join(certDir, 'ca.key');
  const wrong = leafCert(certDir, fake.certs.ca, caKey, 'chat-wrong-host', 'DNS:wrong-host.invalid');
  const main = await listenTls({ cert: fs.readFileSync(fake.certs.cert), key: fs.readFileSync(fake.certs.key) }, onConn('chat'));
  const other = await listenTls({ cert: fs.readFileSync(wrong.cert), key: fs.readFileSync(wrong.key) }, onConn('chat_wrong_host'));
  fake.ready('chat', main.address().port);
  fake.ready('chat_wrong_host', other.address().port);

  const pick = (input) => {
    if (input.conn) return conns.find((c) => c.id === input.conn);
    const pool = input.server ? conns.filter((c) => c.server === input.server) : conns;
    return pool[pool.length - 1];
  };
  const view = (c) => ({ id: c.id, server: c.server, open: c.open, written: c.written, lines: c.lines });

  fake.control('GET', 'chat/connections', (req, res) => fake.json(res, 200, conns.map(view)));
  fake.control('POST', 'chat/send', (req, res, body, url, input) => {
    const c = pick(input);
    if (!c || !c.open) return fake.json(res, 409, { error: 'no open connection' });
    const data = input.raw_b64 !== undefined ? Buffer.from(input.raw_b64, 'base64')
      : Buffer.from((input.lines || []).map((l) => `${l}\r\n`).join(''), 'utf8');
    c.socket.write(data, () => fake.json(res, 200, { ok: true, conn: c.id }));
  });
  fake.control('POST', 'chat/close', (req, res, body, url, input) => {
    const c = pick(input);
    if (!c) return fake.json(res, 409, { error: 'no connection' });
    if (!c.open) return fake.json(res, 200, { ok: true, conn: c.id });
    c.socket.end(() => fake.json(res, 200, { ok: true, conn: c.id }));
  });
  fake.control('POST', 'chat/reset', (req, res) => {
    for (const c of conns) if (c.open) c.socket.destroy();
    conns.length = 0;
    fake.json(res, 200, { ok: true });
  });
}

module.exports = { register };

// --- standalone host --------------------------------------------------------------------------
if (require.main === module) {
  const http = require('http');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-chat-'));
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const ca = path.join(dir, 'ca.pem');
  run(['req', '-x509', ...ec, '-keyout', path.join(dir, 'ca.key'), '-out', ca, '-days', '2',
    '-subj', '/CN=Plivon Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  const leaf = leafCert(dir, ca, path.join(dir, 'ca.key'), 'server', 'DNS:localhost,IP:127.0.0.1');
  const controls = new Map();
  const info = { ca };
  const fake = {
    certs: { ca, cert: leaf.cert, key: leaf.key },
    log: [],
    control: (m, n, h) => controls.set(`${m} ${n}`, h),
    ready: (k, v) => { info[k] = v; },
    record: (e) => fake.log.push(e),
    json: (res, status, value) => {
      if (res.headersSent) return;
      const body = Buffer.from(JSON.stringify(value));
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
      res.end(body);
    },
  };
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const body = Buffer.concat(parts);
      let input = {};
      try { if (body.length) input = JSON.parse(body.toString('utf8')); } catch (e) { return fake.json(res, 400, { error: String(e) }); }
      const h = controls.get(`${req.method} ${url.pathname.replace(/^\/__fake\//, '')}`);
      if (!h) return fake.json(res, 404, { error: 'no control' });
      return h(req, res, body, url, input);
    });
  });
  const done = () => { try { fs.rmSync(dir, { recursive: true, force: true }); } catch (_) { /* ignore */ } process.exit(0); };
  register(fake).then(() => server.listen(0, '127.0.0.1', () => {
    info.http = server.address().port;
    process.stdin.on('end', done);
    process.stdin.on('error', done);
    process.stdin.resume();
    process.on('SIGTERM', done);
    process.stdout.write(JSON.stringify(info) + '\n');
  })).catch((e) => { process.stderr.write(`chat: start failed: ${e.stack || e}\n`); process.exit(1); });
}
