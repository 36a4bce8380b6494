// Reference figure for the chat line benchmark: the same lines through irc-message's parser.
// Usage: node reference.js <file with one line per line>
'use strict';
const fs = require('fs');
const { parse } = require('irc-message');

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
let sink = 0;
const round = () => { for (const l of lines) { const m = parse(l); if (m) sink += m.params.length; } };
for (let i = 0; i < 50; i++) round(); // warm up the JIT
const start = process.hrtime.bigint();
let rounds = 0;
while (process.hrtime.bigint() - start < 1000000000n) { round(); rounds++; }
const secs = Number(process.hrtime.bigint() - start) / 1e9;
const rate = (rounds * lines.length) / secs;
console.log(`reference: irc-message ${require('irc-message/package.json').version} parse under Node ${process.version}: ` +
  `${(rate / 1e6).toFixed(2)}M lines/s over ${lines.length} lines (sink ${sink % 10})`);
