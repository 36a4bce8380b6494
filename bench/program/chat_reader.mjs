// The chat flood's reference: a plain TLS socket reader that only splits the lines and reads the
// flood's stamp, measuring what the same flood costs without the program.
//   node chat_reader.mjs <port> <ca file> <expected stamped lines>
// Prints one JSON line {lines, p50, p99, cpu_s, wall_s} once the expected lines came or the
// flood went quiet for 3 s.
import fs from 'node:fs';
import tls from 'node:tls';

const [port, ca, expected] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4])];
const lat = [];
let first = null;
let quiet = null;
let pending = '';
const socket = tls.connect({ host: '127.0.0.1', port, ca: fs.readFileSync(ca), servername: 'localhost' }, () => {
  socket.write('NICK reader\r\nJOIN #reader\r\n');
  console.log('connected');
});
socket.setEncoding('utf8');
const done = () => {
  const cpu = process.cpuUsage(first.cpu);
  const s = lat.sort((a, b) => a - b);
  const q = (f) => s[Math.min(s.length - 1, Math.ceil(s.length * f) - 1)];
  console.log(JSON.stringify({ lines: s.length, p50: q(0.5), p99: q(0.99), cpu_s: (cpu.user + cpu.system) / 1e6,
    wall_s: (Date.now() - first.at) / 1000 }));
  process.exit(0);
};
socket.on('data', (d) => {
  const now = Date.now();
  if (!first) first = { at: now, cpu: process.cpuUsage() };
  pending += d;
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    const m = /;id=flood-(\d+)-(\d+);/.exec(line);
    if (m) lat.push(now - Number(m[2]));
  }
  clearTimeout(quiet);
  if (lat.length >= expected) done();
  else quiet = setTimeout(done, 3000);
});
