// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program for browser tests: a private JACK dummy server at 192 kHz,
// settings written by seed-settings with the web interface on a port of its
// own, the program and the composite test client. Every process is stopped by
// its PID. Paths come from the environment: TESSAREL_BINARY,
// TESSAREL_SEED_TOOL, JACK_TEST_CLIENT and, for the stream, TESSAREL_RECEIVER.
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync',
];

// A port for the program's web server below the kernel's ephemeral range
// (32768 and up), so that no bind to port 0 and no outgoing connection is
// handed it; another test may still have drawn the same one.
export function webPortCandidate() {
  return 20000 + Math.floor(Math.random() * 12768);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

function started(command, args, env, logFile, input) {
  const out = openSync(logFile, 'a');
  // Its own process group, so that a terminal's signals reach it only through stop().
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: [input ? 'pipe' : 'ignore', out, out],
    detached: true });
  if (input) child.stdin.end(input);
  child.exitedPromise = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// A child that ended by itself (a client of a JACK server that went) may be gone
// before Node has seen its exit: nothing left to signal then.
function signal(child, name) {
  try {
    process.kill(child.pid, name);
  } catch (e) {
    if (e.code !== 'ESRCH') throw e;
  }
}

async function stopped(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  signal(child, 'SIGTERM');
  const done = await Promise.race([child.exitedPromise, sleep(ms).then(() => null)]);
  if (!done) {
    signal(child, 'SIGKILL');
    await child.exitedPromise;
  }
}

// Every file below `folder`, depth first.
function filesBelow(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) found.push(...filesBelow(path));
    else found.push(path);
  }
  return found;
}

// Starts everything; `settings` are extra "--set ID=TEXT" pairs. Options:
// `seed`, more seed-settings arguments; `key`, the stream key (handed over
// on standard input, never on a command line); `feeder`, more arguments of
// the test client's composite signal.
export async function startProgram(settings = [], options = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'tessarel-browser-'));
  const server = `tessarel-browser-${process.pid}-${Date.now() % 100000}`;
  const jackEnv = { JACK_DEFAULT_SERVER: server, JACK_NO_START_SERVER: '1', JACK_NO_AUDIO_RESERVATION: '1' };
  const home = join(folder, 'config');
  const processes = [];
  const log = (name) => join(folder, `${name}.txt`);
  const read = (name) => {
    try {
      return readFileSync(log(name), 'utf8');
    } catch {
      return '';
    }
  };
  const stop = async () => {
    for (const child of processes.reverse()) await stopped(child);
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    // The machine holds at most eight JACK servers, other tests' too: one that
    // finds the table full starts again once a server has ended, for up to 2 min.
    const full = 'Too many servers already active';
    let jackServer = null;
    const startJack = async () => {
      let up = false;
      for (const end = Date.now() + 120000; !up;) {
        const before = read('jackd').split(full).length;
        const jackd = started('jackd', ['--no-realtime', '-n', server, '-d', 'dummy', '-r', '192000', '-p', '4096',
          '-C', '2', '-P', '2'], jackEnv, log('jackd'));
        processes.push(jackd);
        for (let i = 0; i < 200 && !up && jackd.exitCode === null; i++) {
          up = spawnSync('jack_lsp', [], { env: { ...process.env, ...jackEnv } }).status === 0;
          if (!up) await sleep(100);
        }
        if (up) {
          jackServer = jackd;
          break;
        }
        await stopped(jackd);
        if (read('jackd').split(full).length === before || Date.now() > end) {
          throw new Error(`the JACK dummy server did not start:\n${read('jackd')}`);
        }
        await sleep(500);
      }
    };
    await startJack();

    const seed = (args, input = '') => {
      const done = spawnSync(required('TESSAREL_SEED_TOOL'), args,
        { env: { ...process.env, XDG_CONFIG_HOME: home }, encoding: 'utf8', input });
      if (done.status !== 0) throw new Error(`seed-settings failed: ${done.stderr}`);
    };
    const seedArgs = ['--device', 'system (JACK Audio Connection Kit)', ...(options.seed || []), '--set', '524=1',
      '--set', '4121=127.0.0.1', ...settings.flatMap((s) => ['--set', s])];
    if (options.key) seedArgs.push('--key', '-');
    seed(seedArgs, options.key ? `${options.key}\n` : '');

    const count = (text) => read('tessarel').split(text).length - 1;
    let program = null;
    let port = 0;
    // The program on the settings with its web server on `port`: true once it
    // says it listens there, false (and stopped) when it says the port is taken.
    const launchOn = async () => {
      const listening = `Web interface at http://127.0.0.1:${port}/\n`;
      const taken = `Web server cannot listen on port ${port}:`;
      const before = [count(listening), count(taken)];
      const outcome = () => (count(listening) > before[0] ? true : count(taken) > before[1] ? false : null);
      program = started(required('TESSAREL_BINARY'), [], { ...jackEnv, XDG_CONFIG_HOME: home }, log('tessarel'));
      processes.push(program);
      for (let i = 0; i < 300 && outcome() === null && program.exitCode === null; i++) await sleep(100);
      if (outcome() === null) {
        throw new Error(`no "${listening.trim()}" from the program (is the web server in place?):\n${read('tessarel')}`);
      }
      if (!outcome()) await stopped(program);
      return outcome();
    };
    // A port of its own; another one while the program says it is taken.
    for (let attempt = 0; attempt < 20 && !port; attempt++) {
      port = webPortCandidate();
      seed(['--set', `525=${port}`]);
      if (!(await launchOn())) port = 0;
    }
    if (!port) throw new Error(`the program found no port to listen on:\n${read('tessarel')}`);
    // Started again on the same port (a page open on it reconnects): while
    // another holds the port, the program is started again, for up to 60 s.
    const launch = async () => {
      for (const end = Date.now() + 60000; !(await launchOn());) {
        if (Date.now() > end) throw new Error(`port ${port} stayed taken:\n${read('tessarel')}`);
        await sleep(1000);
      }
    };
    let feeder = null;
    const startFeeder = () => {
      feeder = started(required('JACK_TEST_CLIENT'), ['--composite', ...(options.feeder || [])], jackEnv, log('feeder'));
      processes.push(feeder);
    };
    startFeeder();
    // The JACK server gone (the feeder with it) and back under its name, as after a crash.
    const stopServer = async () => {
      await stopped(jackServer);
      await stopped(feeder);
    };
    const startServer = async () => {
      await startJack();
      startFeeder();
    };
    // The test signal alone stopped and started: the sound card goes on delivering, silence.
    const stopFeeder = () => stopped(feeder);
    // SIGTERM to the program alone: its exit code, or null when it had to be killed.
    const terminate = async (ms = 15000) => {
      const child = program;
      process.kill(child.pid, 'SIGTERM');
      const done = await Promise.race([child.exitedPromise, sleep(ms).then(() => null)]);
      if (!done) {
        process.kill(child.pid, 'SIGKILL');
        await child.exitedPromise;
        return null;
      }
      return done.code;
    };
    // The settings file of instance 0 as the program last wrote it, and its log files.
    const settingsText = () => filesBelow(home).filter((f) => f.endsWith('.ini'))
      .map((f) => readFileSync(f, 'latin1')).join('\n');
    const logText = () => filesBelow(home).filter((f) => f.endsWith('.log'))
      .map((f) => readFileSync(f, 'latin1')).join('\n');
    return { port, base: `http://127.0.0.1:${port}`, stop, output: () => read('tessarel'), terminate, restart: launch,
      settingsText, logText, home, folder, serverOutput: () => read('jackd'), stopServer, startServer,
      stopFeeder, startFeeder };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The receiver test tool on a port the kernel chooses, to hand to the program
// as a destination: { port, counts(), text(), stop() }. Resolves once it listens.
export async function startReceiver(key) {
  const folder = mkdtempSync(join(tmpdir(), 'tessarel-receiver-'));
  const file = join(folder, 'receiver.txt');
  const child = started(required('TESSAREL_RECEIVER'), [...(key ? ['--key', '-'] : []), '0'], {}, file,
    key ? `${key}\n` : undefined);
  const text = () => {
    try {
      return readFileSync(file, 'utf8');
    } catch {
      return '';
    }
  };
  const counts = () => text().split('\n')
    .map((l) => /^data (\d+)\s+redundancy (\d+)\s+recovered (\d+)\s+failed (\d+)/.exec(l))
    .filter(Boolean).map((m) => ({ data: +m[1], redundancy: +m[2], recovered: +m[3], failed: +m[4] }));
  const port = () => Number((/^Listening on UDP port (\d+)/m.exec(text()) || [0, 0])[1]);
  const stop = async () => {
    await stopped(child);
    rmSync(folder, { recursive: true, force: true });
  };
  for (let i = 0; i < 200 && !port() && child.exitCode === null; i++) await sleep(50);
  if (!port()) {
    const said = text();
    await stop();
    throw new Error(`the receiver did not listen:\n${said}`);
  }
  return { port: port(), counts, text, stop };
}

// A GET through Node's own client (no Origin): status and body. From
// `localAddress` when given, another loopback address of this machine.
export function get(port, path, localAddress = undefined) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path, localAddress, timeout: 10000 }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
    });
    request.on('timeout', () => request.destroy(new Error(`GET ${path} timed out`)));
    request.on('error', reject);
  });
}

// The status of a GET / from `localAddress`: what the allow-list gives that address.
export async function statusFrom(port, localAddress) {
  return (await get(port, '/', localAddress)).status;
}

// The remote-control API as the remote client (session -1).
export async function json(port, document) {
  const reply = await get(port, `/json-1/${encodeURIComponent(JSON.stringify(document))}`);
  return JSON.parse(reply.body.toString('latin1'));
}

// The value of one parameter as the remote-control API gives it.
export async function jsonValue(port, id) {
  const reply = await json(port, { [id]: { forced: '1' } });
  return reply[id] && reply[id].value;
}

export { sleep };

// A UDP socket on 127.0.0.1 at a port the kernel chooses (`address().port`),
// opened before the program that is to send to it.
export async function udpDestination(onMessage = () => {}) {
  const socket = dgram.createSocket('udp4');
  socket.on('message', onMessage);
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  return socket;
}

// A page in a browser context of its own that records its page errors, console
// errors, the dialogs it raised (accepted while `seen.answer`, else dismissed) and
// the WebSocket frames it sent: { context, page, seen }.
export async function openRecordedPage(browser, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const seen = { errors: [], dialogs: [], answer: true, sent: [] };
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') seen.errors.push(`console: ${m.text()}`);
  });
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    (seen.answer ? d.accept() : d.dismiss()).catch(() => {});
  });
  page.on('websocket', (ws) => ws.on('framesent', (f) => seen.sent.push(String(f.payload))));
  return { context, page, seen };
}

// Chromium's own dialog is no part of a page screenshot: a screenshot at `path`
// with the question the test answered drawn over the page, as the operator read it.
export async function shootQuestion(page, path, question) {
  await page.evaluate((text) => {
    const box = document.createElement('div');
    box.id = 'test-question';
    box.textContent = text;
    box.style.cssText = 'position:fixed;top:80px;left:50%;transform:translateX(-50%);max-width:520px;padding:18px;' +
      'background:#fff;color:#111;font:14px sans-serif;border-radius:8px;box-shadow:0 4px 24px #000a;z-index:99';
    document.body.appendChild(box);
  }, question);
  await page.screenshot({ path });
  await page.evaluate(() => document.getElementById('test-question').remove());
}

// Polls `check` every 100 ms until it gives a true value or `ms` have passed; gives its last result.
// What comes within a second on an idle machine may take many on a busy one.
export async function waitFor(check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const result = await check();
    if (result || Date.now() > end) return result;
    await sleep(100);
  }
}

// Records in the page, every 50 ms and at each change: row `row`'s state texts in order,
// and every text the bar's live regions said.
export const recordRow = (page, row) => page.evaluate((n) => {
  window.recorded = { states: [], said: [] };
  const keep = (list, text) => {
    if (text && list[list.length - 1] !== text) list.push(text);
  };
  const look = () => {
    const state = document.querySelectorAll('#tz-page .tz-row')[n]?.querySelector('.tz-row-state');
    keep(window.recorded.states, state ? state.textContent : '');
    document.querySelectorAll('#tz-onair .tz-said').forEach((r) => keep(window.recorded.said, r.textContent));
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  setInterval(look, 50);
}, row);
export const recorded = (page) => page.evaluate(() => window.recorded);
