// SPDX-License-Identifier: GPL-3.0-or-later
// node tools/web-cost.mjs [BUILD_DIR] [--seconds N]
// What open browser pages cost, measured side by side in one run: the whole
// program in demo conditions (a private JACK dummy server at 192 kHz and the
// composite test client), headless Chromium through playwright-core. Prints a
// Markdown table: requests a second, bytes each way per viewer, display
// updates a second and the program's CPU (utime + stime of /proc/PID/stat
// over each window) with no viewer, one viewer on "/stream" and on
// "/soundcards", four on "/soundcards", and a hidden tab. Bytes are counted
// at a TCP relay between each viewer and the program, so they include HTTP,
// WebSocket framing and any compression. Then a second table: remote-control
// requests a second of one client alone and of twenty together, and their
// ratio, on the demo and on the program with no sound card. Needs Debian's
// jackd2 and chromium and the test packages of tests/web (npm ci there).
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
let seconds = 10;
let build = join(root, 'build');
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--seconds') seconds = Number(args[++i]);
  else build = resolve(args[i]);
}
if (!(seconds >= 2)) throw new Error('--seconds needs a number of at least 2');
const paths = {
  tessarel: process.env.TESSAREL_BINARY || join(build, 'app/tessarel'),
  seed: process.env.TESSAREL_SEED_TOOL || join(build, 'tools/seed-settings/seed-settings'),
  feeder: process.env.JACK_TEST_CLIENT || join(build, 'tools/jack-test-client/jack-test-client'),
};
const require = createRequire(join(root, 'tests/web/package.json'));
const { chromium } = require('playwright-core');
// The client core the build writes, as the pages get it.
const core = require(process.env.CLIENT_CORE || join(build, 'web/server/client-core/client-core.js'));

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const PORT_TRIES = 10;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const folder = mkdtempSync(join(tmpdir(), 'tessarel-web-cost-'));
const jackServer = `tessarel-web-cost-${process.pid}-${Date.now() % 1000000}`;
const jackEnv = { JACK_DEFAULT_SERVER: jackServer, JACK_NO_START_SERVER: '1', JACK_NO_AUDIO_RESERVATION: '1' };
const children = [];
const relays = [];
let browser = null;

const log = (name) => join(folder, `${name}.txt`);
const read = (path) => {
  try {
    return readFileSync(path, 'latin1');
  } catch {
    return '';
  }
};

function started(command, argv, env, name) {
  const out = openSync(log(name), 'a');
  const child = spawn(command, argv, { env: { ...process.env, ...env }, stdio: ['ignore', out, out], detached: true });
  child.exited = new Promise((r) => child.on('exit', () => r()));
  children.push(child);
  return child;
}

// SIGTERM by PID, SIGKILL after 5 s.
async function stopped(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(child.pid, 'SIGTERM');
  } catch {
    return;
  }
  if (await Promise.race([child.exited.then(() => true), sleep(5000).then(() => false)])) return;
  try {
    process.kill(child.pid, 'SIGKILL');
  } catch {
    return;
  }
  await child.exited;
}

async function cleanUp() {
  if (browser) await browser.close().catch(() => {});
  for (const stop of relays) stop();
  for (const child of children.reverse()) await stopped(child);
  rmSync(folder, { recursive: true, force: true });
}

function filesBelow(path) {
  if (!statSync(path, { throwIfNoEntry: false })) return [];
  return readdirSync(path).flatMap((name) => {
    const full = join(path, name);
    return statSync(full).isDirectory() ? filesBelow(full) : [full];
  });
}

function get(port, path) {
  return new Promise((resolvePromise) => {
    const request = http.get({ host: '127.0.0.1', port, path, timeout: 5000 }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolvePromise({ status: response.statusCode, body: Buffer.concat(chunks) }));
    });
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolvePromise({ status: 0, body: Buffer.alloc(0) }));
  });
}

async function startJack() {
  const jackd = started('jackd', ['--no-realtime', '-n', jackServer, '-d', 'dummy', '-r', '192000', '-p', '4096',
    '-C', '2', '-P', '2'], jackEnv, 'jackd');
  for (let i = 0; i < 200 && jackd.exitCode === null; i++) {
    if (spawnSync('jack_lsp', [], { env: { ...process.env, ...jackEnv } }).status === 0) return;
    await sleep(100);
  }
  throw new Error(`the JACK dummy server did not start:\n${read(log('jackd'))}`);
}

// The program on a web port of its own: a port taken by someone else shows
// as "Web server cannot listen on port" in its log, and the next is tried.
// With no sound card it names no device and sees no JACK server.
async function startProgram(soundcard = true) {
  const kind = soundcard ? 'demo' : 'no-soundcard';
  for (let attempt = 0; attempt < PORT_TRIES; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    const home = join(folder, `config-${kind}-${attempt}`);
    const device = soundcard ? ['--device', 'system (JACK Audio Connection Kit)'] : [];
    const seed = spawnSync(paths.seed, [...device, '--destination', 'on',
      '--host', '127.0.0.1', '--port', '9', '--protection', 'off', '--set', '524=1', '--set', `525=${port}`,
      '--set', '4121=127.0.0.1'], { env: { ...process.env, XDG_CONFIG_HOME: home }, encoding: 'utf8' });
    if (seed.status !== 0) throw new Error(`seed-settings failed: ${seed.stderr}`);
    const name = `tessarel-${kind}-${attempt}`;
    const jack = soundcard ? jackEnv : { ...jackEnv, JACK_DEFAULT_SERVER: `${jackServer}-none` };
    const program = started(paths.tessarel, [], { ...jack, XDG_CONFIG_HOME: home }, name);
    const text = () => read(log(name)) + filesBelow(home).filter((f) => f.endsWith('.log')).map(read).join('\n');
    const refused = () => text().includes('Web server cannot listen on port');
    let up = false;
    for (let i = 0; i < 300 && !up && !refused() && program.exitCode === null; i++) {
      up = text().includes(`Web interface at http://127.0.0.1:${port}/`);
      if (!up) await sleep(100);
    }
    if (up) {
      await sleep(500);
      const layout = await get(port, '/layout.json');
      if (!refused() && layout.status === 200 && layout.body.toString('utf8').includes('"contents"')) {
        return { program, port };
      }
    }
    if (program.exitCode !== null && !refused()) throw new Error(`the program ended:\n${text()}`);
    await stopped(program);
  }
  throw new Error(`no free web port in ${PORT_TRIES} tries`);
}

// A relay on a port the kernel chooses, counting the bytes each way.
function relay(target) {
  return new Promise((resolvePromise) => {
    const counts = { up: 0, down: 0 };
    const sockets = new Set();
    const server = net.createServer((client) => {
      const upstream = net.connect(target, '127.0.0.1');
      for (const s of [client, upstream]) {
        sockets.add(s);
        s.on('close', () => sockets.delete(s));
        s.on('error', () => {
          client.destroy();
          upstream.destroy();
        });
      }
      client.on('data', (d) => {
        counts.up += d.length;
        upstream.write(d);
      });
      upstream.on('data', (d) => {
        counts.down += d.length;
        client.write(d);
      });
      client.on('end', () => upstream.end());
      upstream.on('end', () => client.end());
    });
    let open = true;
    const stop = () => {
      for (const s of sockets) s.destroy();
      if (open) server.close();
      open = false;
    };
    relays.push(stop);
    server.listen(0, '127.0.0.1', () => resolvePromise({ port: server.address().port, counts, stop }));
  });
}

const clockTicks = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;

// utime + stime of a process, in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}

// One page of its own browser context and session, through its own relay.
async function openViewer(port, path) {
  const link = await relay(port);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const viewer = { link, context, page, sent: [], received: [] };
  page.on('websocket', (ws) => {
    ws.on('framesent', () => viewer.sent.push(Date.now()));
    ws.on('framereceived', (f) => {
      const bytes = typeof f.payload === 'string' ? Buffer.from(f.payload, 'latin1') : f.payload;
      let display = false;
      try {
        display = bytes.length > 2 && core.decodeReply(bytes.subarray(2)).some((r) =>
          r.kind === core.KIND.WAVE || r.kind === core.KIND.MPX);
      } catch {
        display = false;
      }
      viewer.received.push({ at: Date.now(), display });
    });
  });
  await page.goto(`http://127.0.0.1:${link.port}${path}`);
  await page.waitForSelector('#tz-page .tz-item');
  // Every view of the page in sight, as on a screen tall enough.
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: 1280, height: Math.max(900, Math.min(4000, height + 40)) });
  return viewer;
}

// Everything over one window: the program's CPU and each viewer's traffic.
async function measure(pid, viewers) {
  await sleep(2000);  // pages settle after opening or hiding
  const from = Date.now();
  const cpu0 = cpuSeconds(pid);
  const before = viewers.map((v) => ({ ...v.link.counts }));
  await sleep(seconds * 1000);
  const cpu1 = cpuSeconds(pid);
  const to = Date.now();
  const span = (to - from) / 1000;
  const per = (f) => viewers.reduce((n, v, i) => n + f(v, i), 0) / Math.max(1, viewers.length) / span;
  return {
    cpu: (100 * (cpu1 - cpu0)) / span,
    up: per((v, i) => v.link.counts.up - before[i].up),
    down: per((v, i) => v.link.counts.down - before[i].down),
    requests: per((v) => v.sent.filter((t) => t >= from && t < to).length),
    displays: per((v) => v.received.filter((r) => r.display && r.at >= from && r.at < to).length),
  };
}

const setHidden = (page, hidden) => page.evaluate((h) => {
  Object.defineProperty(document, 'hidden', { value: h, configurable: true });
  Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

async function closeAll(viewers) {
  for (const v of viewers) {
    await v.context.close();
    v.link.stop();
  }
}

// One remote-control read on a connection of its own, as `curl --http1.0`
// makes it: true for a 200 reply.
const REMOTE_READ = 'GET /json-1/%7B%22457%22%3A%7B%7D%7D HTTP/1.0\r\n\r\n';
function remoteRead(port) {
  return new Promise((resolvePromise) => {
    const chunks = [];
    const socket = net.connect(port, '127.0.0.1', () => socket.write(REMOTE_READ));
    socket.setTimeout(10000, () => socket.destroy());
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', () => {});
    socket.on('close', () => resolvePromise(/^HTTP\/1\.[01] 200 /.test(Buffer.concat(chunks).toString('latin1'))));
  });
}

// Requests a second of one client alone, then of twenty together, each
// client reading in a loop for the window; failures are replies other than 200.
async function remoteLoad(port) {
  const clients = async (count) => {
    const from = Date.now();
    const until = from + seconds * 1000;
    let done = 0;
    let failures = 0;
    await Promise.all(Array.from({ length: count }, async () => {
      while (Date.now() < until) {
        if (await remoteRead(port)) done++;
        else failures++;
      }
    }));
    return { perSecond: done / ((Date.now() - from) / 1000), failures };
  };
  const one = await clients(1);
  const twenty = await clients(20);
  return { one: one.perSecond, twenty: twenty.perSecond, ratio: one.perSecond > 0 ? twenty.perSecond / one.perSecond : 0,
    failures: one.failures + twenty.failures };
}

const kib = (bytes) => (bytes < 1024 ? `${bytes.toFixed(0)} B/s` : `${(bytes / 1024).toFixed(1)} KiB/s`);
const pct = (x) => `${x.toFixed(1)} %`;
const more = (x) => `${x < 0 ? '\u2212' : '+'}${pct(Math.abs(x))}`;

async function main() {
  await startJack();
  const { program, port } = await startProgram();
  started(paths.feeder, ['--composite', '--left-level', '0.91', '--right-level', '0.91'], jackEnv, 'feeder');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  await sleep(3000);  // the program's start-up work is over
  const pid = program.pid;
  const rows = [];
  const row = (page, viewers, m, note = '') => rows.push(`| ${page} | ${viewers} | ${m.requests === undefined ? '-'
    : m.requests.toFixed(1)} | ${m.up === undefined ? '-' : kib(m.up)} | ${m.down === undefined ? '-' : kib(m.down)} | ${
    m.displays === undefined ? '-' : m.displays.toFixed(1)} | ${pct(m.cpu)}${note} |`);

  const idleBefore = await measure(pid, []);
  let viewers = [await openViewer(port, '/stream')];
  const stream = await measure(pid, viewers);
  await closeAll(viewers);
  viewers = [await openViewer(port, '/soundcards')];
  const one = await measure(pid, viewers);
  await setHidden(viewers[0].page, true);
  const hidden = await measure(pid, viewers);
  await closeAll(viewers);
  viewers = [];
  for (let i = 0; i < 4; i++) viewers.push(await openViewer(port, '/soundcards'));
  const four = await measure(pid, viewers);
  await closeAll(viewers);
  const idleAfter = await measure(pid, []);
  const idle = (idleBefore.cpu + idleAfter.cpu) / 2;
  const remote = [['demo (composite through JACK)', await remoteLoad(port)]];
  await stopped(program);
  const bare = await startProgram(false);
  await sleep(3000);
  remote.push(['no sound card', await remoteLoad(bare.port)]);
  await stopped(bare.program);

  row('none open', 0, { cpu: idle }, ` (${pct(idleBefore.cpu)} before the viewers, ${pct(idleAfter.cpu)} after them)`);
  row('/stream', 1, stream, ` (${more(stream.cpu - idle)})`);
  row('/soundcards', 1, one, ` (${more(one.cpu - idle)})`);
  row('/soundcards', 4, four, ` (${more((four.cpu - idle) / 4)} a viewer)`);
  row('/soundcards, tab hidden', 1, hidden, ` (${more(hidden.cpu - idle)})`);
  const version = (browser.version && browser.version()) || 'chromium';
  console.log('| page | viewers | requests/s a viewer | browser sends a viewer | browser receives a viewer | ' +
    'display updates/s a viewer | program CPU (one core = 100 %) |');
  console.log('|---|---|---|---|---|---|---|');
  for (const line of rows) console.log(line);
  console.log();
  console.log(`Measured by \`node tools/web-cost.mjs\` in one run of ${seconds} s windows: the program fed by the ` +
    `composite test client through a JACK dummy server at 192 kHz, headless Chromium ${version} with every view ` +
    'of the page in sight; bytes counted at a TCP relay (HTTP, WebSocket framing and compression included).');
  console.log();
  console.log('| remote-control clients on | one client alone, requests/s | twenty together, requests/s | ratio | ' +
    'replies other than 200 |');
  console.log('|---|---|---|---|---|');
  for (const [input, r] of remote) {
    console.log(`| ${input} | ${r.one.toFixed(1)} | ${r.twenty.toFixed(1)} | ${r.ratio.toFixed(1)} | ${r.failures} |`);
  }
  console.log();
  console.log(`Each client reads one setting in a loop (\`GET /json-1/%7B%22457%22%3A%7B%7D%7D\`, HTTP/1.0, a new ` +
    `connection from 127.0.0.1 for each request, as curl makes it), for ${seconds} s alone and ${seconds} s twenty ` +
    'together; the program with no sound card names no input device and sees no JACK server.');
}

let failed = false;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    cleanUp().finally(() => process.exit(1));
  });
}
try {
  await main();
} catch (e) {
  failed = true;
  console.error(e && e.stack ? e.stack : e);
} finally {
  await cleanUp();
}
process.exit(failed ? 1 : 0);
