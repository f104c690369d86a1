// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program for browser tests: a private JACK dummy server at 192 kHz,
// settings written by seed-settings with the web interface on a free port,
// the program and the composite test client. Every process is stopped by its
// PID. Paths come from the environment: TESSAREL_BINARY, TESSAREL_SEED_TOOL,
// JACK_TEST_CLIENT and, for the stream, TESSAREL_RECEIVER.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync',
];

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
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

async function stopped(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  process.kill(child.pid, 'SIGTERM');
  const done = await Promise.race([child.exitedPromise, sleep(ms).then(() => null)]);
  if (!done) {
    process.kill(child.pid, 'SIGKILL');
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
// on standard input, never on a command line).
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
    const jackd = started('jackd', ['--no-realtime', '-n', server, '-d', 'dummy', '-r', '192000', '-p', '4096', '-C', '2',
      '-P', '2'], jackEnv, log('jackd'));
    processes.push(jackd);
    let up = false;
    for (let i = 0; i < 200 && !up && jackd.exitCode === null; i++) {
      up = spawnSync('jack_lsp', [], { env: { ...process.env, ...jackEnv } }).status === 0;
      if (!up) await sleep(100);
    }
    if (!up) throw new Error(`the JACK dummy server did not start:\n${read('jackd')}`);

    const port = await freePort();
    const seedArgs = ['--device', 'system (JACK Audio Connection Kit)', ...(options.seed || []), '--set', '524=1',
      '--set', `525=${port}`, '--set', '4121=127.0.0.1', ...settings.flatMap((s) => ['--set', s])];
    if (options.key) seedArgs.push('--key', '-');
    const seed = spawnSync(required('TESSAREL_SEED_TOOL'), seedArgs,
      { env: { ...process.env, XDG_CONFIG_HOME: home }, encoding: 'utf8', input: options.key ? `${options.key}\n` : '' });
    if (seed.status !== 0) throw new Error(`seed-settings failed: ${seed.stderr}`);

    const line = `Web interface at http://127.0.0.1:${port}/`;
    const lines = () => read('tessarel').split(line).length - 1;
    let program = null;
    // The program on the same settings and port; resolves once it prints its address.
    const launch = async () => {
      const before = lines();
      program = started(required('TESSAREL_BINARY'), [], { ...jackEnv, XDG_CONFIG_HOME: home }, log('tessarel'));
      processes.push(program);
      for (let i = 0; i < 300 && lines() === before; i++) {
        if (program.exitCode !== null) break;
        await sleep(100);
      }
      if (lines() === before) {
        throw new Error(`no "${line}" from the program (is the web server in place?):\n${read('tessarel')}`);
      }
    };
    await launch();
    processes.push(started(required('JACK_TEST_CLIENT'), ['--composite'], jackEnv, log('feeder')));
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
    // The receiver test tool on `udpPort`; `counts()` gives its lines so far.
    const receiver = (udpPort, key) => {
      const name = `receiver-${udpPort}-${Date.now()}`;
      const child = started(required('TESSAREL_RECEIVER'), [...(key ? ['--key', '-'] : []), String(udpPort)], {},
        log(name), key ? `${key}\n` : undefined);
      processes.push(child);
      return {
        counts: () => read(name).split('\n').map((l) => /^data (\d+)\s+redundancy (\d+)\s+recovered (\d+)\s+failed (\d+)/.exec(l))
          .filter(Boolean).map((m) => ({ data: +m[1], redundancy: +m[2], recovered: +m[3], failed: +m[4] })),
        text: () => read(name),
      };
    };
    return { port, base: `http://127.0.0.1:${port}`, stop, output: () => read('tessarel'), terminate, restart: launch,
      settingsText, logText, receiver, home, folder };
  } catch (e) {
    await stop();
    throw e;
  }
}

// A GET through Node's own client (no Origin): status and body.
export function get(port, path) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path, timeout: 10000 }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
    });
    request.on('timeout', () => request.destroy(new Error(`GET ${path} timed out`)));
    request.on('error', reject);
  });
}

// The remote-control API as the remote client (session -1).
export async function json(port, document) {
  const reply = await get(port, `/json-1/${encodeURIComponent(JSON.stringify(document))}`);
  return JSON.parse(reply.body.toString('latin1'));
}

export { sleep };

// Polls `check` every 100 ms until it gives a true value or `ms` have passed; gives its last result.
export async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const result = await check();
    if (result || Date.now() > end) return result;
    await sleep(100);
  }
}
