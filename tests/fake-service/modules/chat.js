// The chat server: IRC over TLS on loopback, scripted by the test.
//
// Every connection records exactly what the client wrote (as text and split into lines) and
// sends what the test tells it to, so a test can check the login bytes, answer with PING,
// room-state, user-state, chat and user-notice lines, and close on command. Like the real
// server it welcomes a login on its own: the NICK line is answered with one 001 line, unless a
// test has turned that off to play a server that never welcomes; and like it, it answers the
// client's PING with a PONG, unless a test has turned that off to play a server gone deaf.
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
//   POST chat/reset                 forgets connections, closing open ones; welcomes again
//   POST chat/welcome {auto}        whether a NICK line is answered with 001 (default true)
//   POST chat/pong {auto}           whether a PING line is answered with PONG (default true)
//   POST chat/flood {lines, rate, seconds, conn?}
//                                   writes `rate` lines a second for `seconds`, cycling through
//                                   `lines`; in each, "{seq}" becomes the line's number and
//                                   "{ts}" the time of its write (ms since the epoch)
//   GET  chat/flood                 {sent, done, started_ms, ended_ms} of the last flood
'use strict';

const fs = require('fs');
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
  let welcome = true;
  let pong = true;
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
        if (welcome && line.startsWith('NICK ')) {
          socket.write(`:tmi.test 001 ${line.slice(5) || '*'} :Welcome, GLHF!\r\n`);
        }
        if (pong && line.startsWith('PING')) {
          const arg = line.slice(4).trim().replace(/^:/, '');
          socket.write(`:tmi.test PONG tmi.test :${arg}\r\n`);
        }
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
  // A steady flood in 10 ms steps: each step writes the lines that wall-clock time has made
  // due, in one write, so the pace holds even when a step comes late.
  let flood = { sent: 0, done: true, started_ms: 0, ended_ms: 0 };
  fake.control('POST', 'chat/flood', (req, res, body, url, input) => {
    const c = pick(input);
    if (!c || !c.open) return fake.json(res, 409, { error: 'no open connection' });
    const lines = Array.isArray(input.lines) ? input.lines.map(String) : [];
    const rate = Number(input.rate);
    const seconds = Number(input.seconds);
    if (!lines.length || !(rate > 0) || !(seconds > 0)) return fake.json(res, 400, { error: 'lines, rate and seconds required' });
    const total = Math.round(rate * seconds);
    const run = { sent: 0, done: false, started_ms: Date.now(), ended_ms: 0 };
    flood = run;
    const step = () => {
      if (!c.open) { run.done = true; run.ended_ms = Date.now(); return; }
      const now = Date.now();
      const due = Math.min(total, Math.floor(((now - run.started_ms) * rate) / 1000) + 1);
      let out = '';
      for (; run.sent < due; run.sent++) {
        const seq = String(run.sent);
        out += lines[run.sent % lines.length].replace('{seq}', seq).replace('{ts}', String(now)) + '\r\n';
      }
      if (out) c.socket.write(out);
      if (run.sent >= total) { run.done = true; run.ended_ms = Date.now(); return; }
      setTimeout(step, 10);
    };
    step();
    fake.json(res, 200, { ok: true, conn: c.id, total });
  });
  fake.control('GET', 'chat/flood', (req, res) => fake.json(res, 200, flood));
  fake.control('POST', 'chat/welcome', (req, res, body, url, input) => {
    welcome = input.auto !== false;
    fake.json(res, 200, { ok: true, auto: welcome });
  });
  fake.control('POST', 'chat/pong', (req, res, body, url, input) => {
    pong = input.auto !== false;
    fake.json(res, 200, { ok: true, auto: pong });
  });
  const forget = () => {
    welcome = true;
    pong = true;
    for (const c of conns) if (c.open) c.socket.destroy();
    conns.length = 0;
    flood = { sent: 0, done: true, started_ms: 0, ended_ms: 0 };
  };
  fake.control('POST', 'chat/reset', (req, res) => {
    forget();
    fake.json(res, 200, { ok: true });
  });
  fake.onReset(forget);
}

module.exports = { register };

