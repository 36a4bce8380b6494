// The chat parser over the benchmarks' realistic lines, beside the npm parser irc-message under
// Node over the same lines, and their ratio (bench/chat_render_bench holds both measurements).
//   node bench/program/chat_parser.mjs
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { buildDir, figure, fmt } from './lib.mjs';

const out = execFileSync(path.join(buildDir, 'bench', 'chat_render_bench'), ['--benchmark_filter=BM_ParseLine$'], { encoding: 'utf8' });
process.stdout.write(out);
const unit = { '': 1, k: 1e3, M: 1e6, G: 1e9 };
const ours = /BM_ParseLine\s.*lines\/s=([\d.]+)([kMG]?)\/s/.exec(out);
const ref = /reference: (.*): ([\d.]+)M lines\/s/.exec(out);
if (!ours) throw new Error('no parser figure in the output');
const rate = Number(ours[1]) * unit[ours[2]];
if (!ref) {
  figure(`chat parser: ${fmt(rate / 1e6, 2)}M lines/s; reference not installed (npm ci in bench/irc-message-ref)`);
} else {
  const refRate = Number(ref[2]) * 1e6;
  figure(`chat parser: ${fmt(rate / 1e6, 2)}M lines/s; reference ${ref[1]} ${fmt(refRate / 1e6, 2)}M lines/s: ${fmt(rate / refRate, 1)}x`);
}
