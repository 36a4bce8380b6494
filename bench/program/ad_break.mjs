// What a cut advertising break costs a viewer: the longest time without a new picture at the
// break, in the real window, for three breaks of a live stream of 2 s segments in a window of
// six entries, each watched by a program start of its own against the fake's HLS host:
//   inserted  the fake's break of three ads put between two programme segments (the
//             programme's time follows on), watched with no pause
//   stitched  four ads (8 s) in the place of programme segments, as the service makes its
//             breaks (the programme's time jumps on by the break's length), no pause
//   paused    two ads in the place of programme segments; the viewer pauses 2 s before the
//             break comes and plays again once it has ended (PAUSE_S, default 7 s after the
//             pause); counted from the play
// The page script is the program test's (tests/program/ad_break_drive.js): it counts a new
// picture when the element is playing with data ahead, its time moved on and its decoded-frame
// count changed since the sample 100 ms before. The longest hole is taken from the break's
// start (or the play) to 25 s after its end; a break whose picture never comes back is
// reported as frozen, its hole the whole 25 s and more. While the break is in the playlist the
// cleaned playlist does not grow, so a player 3 s behind the live edge runs out of programme
// about 3 s into the break: a hole of the break's length less that lead is the break's own, and
// the figure also gives when the first new picture came after the programme came back.
//   node bench/program/ad_break.mjs [inserted|stitched|paused ...]
import fs from 'node:fs';
import path from 'node:path';
import { figure, liveChannel, programEnv, root, signIn, startDisplay, startFake, startReady, tempDir, until } from './lib.mjs';

const PAUSE_S = Number(process.env.PAUSE_S || 7);
const BACK_S = 20; // the picture may take this long after the break's end to come back
const HOLD_S = 5; // ... and must then move on for this long
const shapes = {
  inserted: { breaks: [{ after: 8, ads: 3 }], pause_s: 0 },
  stitched: { breaks: [{ after: 8, ads: 4, replace: true }], pause_s: 0 },
  paused: { breaks: [{ after: 8, ads: 2, replace: true }], pause_s: PAUSE_S },
};
const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(shapes);
const prelude = fs.readFileSync(path.join(root, 'tests/program/drive_prelude.js'), 'utf8');
const drive = fs.readFileSync(path.join(root, 'tests/program/ad_break_drive.js'), 'utf8');

async function watch(fake, x, name) {
  const shape = shapes[name];
  // Neither name may hold an advertising marker of the proxy's ("stitched" is one).
  const login = `breakchan${Object.keys(shapes).indexOf(name)}`;
  const s = await liveChannel(fake, login, { name: login, live: 40, breaks: shape.breaks });
  const b = s.breaks[0];
  const home = tempDir('adbreak');
  signIn(home);
  const script = path.join(home, 'ad_break.js');
  const cfg = { cases: [{ name, start_ms: b.listed_ms[0], end_ms: b.listed_ms[1], pause_s: shape.pause_s }], back_s: BACK_S, hold_s: HOLD_S };
  fs.writeFileSync(script, `${prelude}\nwindow.qelAdBreak = ${JSON.stringify(cfg)};\n${drive}`);
  const p = await startReady({ display: x.display, home, env: programEnv(fake, { QEL_TEST_CONNECT: login, QEL_TEST_SCRIPT: script }) });
  try {
    const limit = b.listed_ms[1] + (Math.max(shape.pause_s, 0) + BACK_S + HOLD_S + 60) * 1000;
    const line = await until(() => p.find(/^js log: test: (case \S+ (held|frozen): .*|cases failed: .*)$/), limit, `the case's verdict (log in ${p.dir})`);
    const m = /longest without a new frame ([\d.]+) s, first new frame after it (?:at \+([\d.]+) s)?/.exec(line[1]);
    // The first new picture after the longest hole, counted from when the programme came back
    // (from the play for the pause): what the player adds to what the break itself takes away.
    const play = /first after the play at \+([\d.]+) s/.exec(line[1]);
    const back = shape.pause_s > 0 ? (play ? Number(play[1]) : NaN)
      : m && m[2] !== undefined ? Number(m[2]) - (b.listed_ms[1] - b.listed_ms[0]) / 1000 : NaN;
    const steps = p.lines().filter((l) => /hls recover|stall recovery|media recovery|healthy playback|loading the page again/.test(l));
    console.log(`${name}: ${line[1]}${steps.length ? `\n  ladder: ${steps.join(' ; ')}` : ''}`);
    return { held: line[2] === 'held', failed: !line[2], seconds: m ? Number(m[1]) : NaN, back };
  } finally {
    await p.stop();
  }
}

const fake = await startFake();
const x = await startDisplay();
const out = [];
try {
  for (const name of wanted) {
    if (!shapes[name]) throw new Error(`no such break: ${name} (${Object.keys(shapes).join(', ')})`);
    const r = await watch(fake, x, name);
    out.push(`${name} ${r.failed ? 'FAILED (see above)' : r.held ? `${r.seconds.toFixed(1)} s (picture back ${r.back.toFixed(1)} s after the ${shapes[name].pause_s > 0 ? 'play' : 'programme'})` : `FROZEN (none in ${r.seconds.toFixed(0)} s)`}`);
  }
} finally {
  x.stop();
  fake.stop();
}
figure(`longest time without a new frame at a cut advertising break: ${out.join(', ')} (pause ${PAUSE_S} s, counted from the play; goal: back within a few seconds)`);
