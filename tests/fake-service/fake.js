#!/usr/bin/env node
// Loopback stand-in for every outside host the program talks to.
//
// Started by a test as a real process. It makes a throw-away CA and a server certificate for
// "localhost" and "127.0.0.1" with the openssl command, listens for HTTP and HTTPS on ephemeral
// ports of 127.0.0.1, records every request exactly as it arrived and answers from routes the
// test scripts over the control API under /__fake/ (see README.md). Protocol modules in
// modules/*.js add their own routes, servers and control endpoints.
//
// When ready it prints one JSON line on stdout and nothing else there; diagnostics go to stderr.
// It exits when its standard input closes, so a test that dies never leaves it behind.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const https = require('https');
const { execFileSync } = require('child_process');

function parseArgs(argv) {
  const out = { dir: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--dir') out.dir = argv[++i];
  }
  return out;
}

// A CA and a leaf certificate signed by it, made fresh for this run (EC keys: fast to make).
function makeCerts(dir) {
  const p = (n) => path.join(dir, n);
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2',
    '-subj', '/CN=Plivon Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', p('server.key'), '-out', p('server.csr'), '-subj', '/CN=localhost']);
  fs.writeFileSync(p('server.ext'), [
    'subjectAltName=DNS:localhost,IP:127.0.0.1',
    'basicConstraints=CA:FALSE',
    'keyUsage=digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    '',
  ].join('\n'));
  run(['x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-out', p('server.pem'), '-days', '2', '-extfile', p('server.ext')]);
  return { ca: p('ca.pem'), cert: p('server.pem'), key: p('server.key') };
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', () => resolve(Buffer.concat(parts)));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function bodyOf(answer) {
  let body;
  if (answer.body_b64 !== undefined) body = Buffer.from(answer.body_b64, 'base64');
  else if (answer.json !== undefined) body = Buffer.from(JSON.stringify(answer.json));
  else body = Buffer.from(answer.body === undefined ? '' : String(answer.body), 'utf8');
  if (answer.repeat > 1) body = Buffer.concat(Array(answer.repeat).fill(body));
  return body;
}

// A TCP reset (not a clean close) where Node can do it; a TLS socket is reset through the TCP
// socket under it.
function resetSocket(socket) {
  const raw = socket._parent || socket;
  try {
    raw.resetAndDestroy();
    if (raw !== socket) socket.destroy();
  } catch (_) {
    socket.destroy();
  }
}

// Headers may come as [[name, value], ...] (order kept) or as a plain object.
function headerPairs(h) {
  if (!h) return [];
  if (Array.isArray(h)) return h;
  return Object.entries(h);
}

class Fake {
  constructor(certs) {
    this.certs = certs;
    this.log = [];          // every request, in arrival order
    this.routes = new Map(); // "METHOD /path" -> { sticky, queue: [] }
    this.handlers = new Map(); // "METHOD /path" -> function(req, res, record) from modules
    this.controls = new Map(); // "METHOD name" -> function(req, res, body) under /__fake/
    this.resets = [];          // modules' own forgetting, run by POST /__fake/reset
    this.readyInfo = {};
    this.ports = {};
  }

  // --- interface for modules ------------------------------------------------------------------
  // A code route: handler(req, res, record) answers itself. Scripted answers set over the control
  // API for the same method and path win over it, so tests can still inject failures.
  route(method, pathname, handler) { this.handlers.set(`${method.toUpperCase()} ${pathname}`, handler); }
  // A control endpoint /__fake/<name>; handler(req, res, bodyBuffer, url).
  control(method, name, handler) { this.controls.set(`${method.toUpperCase()} ${name}`, handler); }
  // Makes POST /__fake/reset also forget the module's own state (its scripted answers, its
  // connections), so that tests sharing one fake start each from a clean one.
  onReset(fn) { this.resets.push(fn); }
  // Adds a member to the ready line (for example the port of a module's own server).
  ready(key, value) { this.readyInfo[key] = value; }
  // Sends a JSON answer.
  json(res, status, value) {
    const body = Buffer.from(JSON.stringify(value));
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  }
  // Records a request made over a module's own protocol, so the log stays one place.
  record(entry) { this.log.push({ seq: this.log.length, time_ms: Date.now(), ...entry }); }

  // --- HTTP(S) handling --------------------------------------------------------------------------
  async handle(scheme, req, res) {
    const target = req.url;
    const q = target.indexOf('?');
    const pathname = q < 0 ? target : target.slice(0, q);
    const query = q < 0 ? '' : target.slice(q + 1);
    const body = await readBody(req);

    if (pathname.startsWith('/__fake/')) return this.handleControl(req, res, pathname.slice(8), body);

    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const record = {
      seq: this.log.length, time_ms: Date.now(), scheme, port: req.socket.localPort,
      remote_port: req.socket.remotePort, method: req.method, target, path: pathname, query,
      http_version: req.httpVersion,
      headers, body: body.toString('utf8'), body_b64: body.toString('base64'),
    };
    this.log.push(record);
    // When the answer's last byte left, so a benchmark can sum the fake's own answer times, and
    // its status, so a test can find the requests nothing was scripted for (the 404s below).
    res.on('finish', () => { record.done_ms = Date.now(); record.status = res.statusCode; });

    const key = `${req.method} ${pathname}`;
    const r = this.routes.get(key);
    let answer = null;
    if (r) answer = r.queue.length ? r.queue.shift() : (r.byQuery && r.byQuery.get(query)) || r.sticky;
    if (answer) return this.answer(req, res, answer);
    const h = this.handlers.get(key) || this.handlers.get(`* ${pathname}`);
    if (h) return h(req, res, record);
    this.json(res, 404, { fake: 'no route', method: req.method, path: pathname });
  }

  async answer(req, res, a) {
    if (a.delay_ms) await sleep(a.delay_ms);
    if (a.reset) return resetSocket(req.socket);
    const status = a.status || 200;
    const headers = headerPairs(a.headers);
    const body = bodyOf(a);
    const flat = [];
    for (const [k, v] of headers) flat.push(k, String(v));
    const hasCT = headers.some(([k]) => k.toLowerCase() === 'content-type');
    if (!hasCT && a.json !== undefined) flat.push('Content-Type', 'application/json');
    if (a.chunks) {
      // Chunked transfer: each piece is flushed on its own, with an optional pause between.
      res.writeHead(status, flat);
      res.flushHeaders();
      for (let i = 0; i < a.chunks.length; i++) {
        if (i > 0 && a.chunk_delay_ms) await sleep(a.chunk_delay_ms);
        if (res.destroyed) return;
        res.write(Buffer.from(String(a.chunks[i]), 'utf8'));
      }
      if (a.cut) {
        // Close once the pieces are on the wire, without the final zero-length chunk.
        await new Promise((r) => res.write('', r));
        return req.socket.destroy();
      }
      return res.end();
    }
    if (!headers.some(([k]) => k.toLowerCase() === 'content-length')) flat.push('Content-Length', String(body.length));
    res.writeHead(status, flat);
    res.end(body);
  }

  handleControl(req, res, name, body) {
    const url = new URL(req.url, 'http://x');
    let input = {};
    if (body.length) {
      try { input = JSON.parse(body.toString('utf8')); } catch (e) { return this.json(res, 400, { error: String(e) }); }
    }
    const key = `${req.method} ${name}`;
    if (key === 'POST route') {
      if (!input.method || !input.path) return this.json(res, 400, { error: 'method and path required' });
      const k = `${String(input.method).toUpperCase()} ${input.path}`;
      const r = this.routes.get(k) || { sticky: null, queue: [] };
      if (input.once) r.queue.push(input);
      else if (typeof input.query === 'string') (r.byQuery = r.byQuery || new Map()).set(input.query, input);
      else r.sticky = input;
      this.routes.set(k, r);
      return this.json(res, 200, { ok: true });
    }
    if (key === 'DELETE route') {
      this.routes.delete(`${String(url.searchParams.get('method') || '').toUpperCase()} ${url.searchParams.get('path')}`);
      return this.json(res, 200, { ok: true });
    }
    if (key === 'GET requests') {
      const p = url.searchParams.get('path');
      return this.json(res, 200, p === null ? this.log : this.log.filter((e) => e.path === p));
    }
    if (key === 'DELETE requests') { this.log = []; return this.json(res, 200, { ok: true }); }
    if (key === 'POST reset') {
      this.log = [];
      this.routes.clear();
      for (const fn of this.resets) fn();
      return this.json(res, 200, { ok: true });
    }
    if (key === 'GET ready') return this.json(res, 200, this.readyLine());
    const h = this.controls.get(key);
    if (h) return h(req, res, body, url, input);
    this.json(res, 404, { error: `no control ${key}` });
  }

  readyLine() {
    return { http: this.ports.http, https: this.ports.https, ca: this.certs.ca,
      cert: this.certs.cert, key: this.certs.key, ...this.readyInfo };
  }
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const dir = args.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'qel-fake-'));
  const ownDir = !args.dir;
  const certs = makeCerts(dir);
  const fake = new Fake(certs);

  const onError = (scheme) => (req, res) => fake.handle(scheme, req, res).catch((e) => {
    process.stderr.write(`fake: ${scheme} ${req.method} ${req.url}: ${e.stack || e}\n`);
    if (!res.headersSent) fake.json(res, 500, { error: String(e) });
    else res.destroy();
  });
  const plain = http.createServer(onError('http'));
  const tls = https.createServer({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) }, onError('https'));
  for (const s of [plain, tls]) {
    s.keepAliveTimeout = 120000;
    s.headersTimeout = 0;
    s.requestTimeout = 0;
  }
  fake.ports.http = await listen(plain);
  fake.ports.https = await listen(tls);

  const modDir = path.join(__dirname, 'modules');
  const mods = fs.existsSync(modDir) ? fs.readdirSync(modDir).filter((f) => f.endsWith('.js')).sort() : [];
  for (const m of mods) {
    const mod = require(path.join(modDir, m));
    if (typeof mod.register === 'function') await mod.register(fake);
  }

  const cleanup = () => {
    if (ownDir) { try { fs.rmSync(dir, { recursive: true, force: true }); } catch (_) { /* ignore */ } }
    process.exit(0);
  };
  process.on('SIGTERM', cleanup);
  process.on('SIGINT', cleanup);
  process.stdin.on('end', cleanup);
  process.stdin.on('error', cleanup);
  process.stdin.resume();

  process.stdout.write(JSON.stringify(fake.readyLine()) + '\n');
}

main().catch((e) => {
  process.stderr.write(`fake: start failed: ${e.stack || e}\n`);
  process.exit(1);
});
