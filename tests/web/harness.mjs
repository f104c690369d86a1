// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program for browser tests: a private JACK dummy server at 192 kHz,
// settings written by seed-settings with the web interface on a free port,
// the program and the composite test client. Every process is stopped by its
// PID. Paths come from the environment: TESSAREL_BINARY, TESSAREL_SEED_TOOL,
// JACK_TEST_CLIENT.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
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

function started(command, args, env, logFile) {
  const out = openSync(logFile, 'a');
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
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

// Starts everything; `settings` are extra "--set ID=TEXT" pairs.
export async function startProgram(settings = []) {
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
    const seed = spawnSync(required('TESSAREL_SEED_TOOL'), ['--device', 'system (JACK Audio Connection Kit)', '--set', '524=1',
      '--set', `525=${port}`, '--set', '4121=127.0.0.1', ...settings.flatMap((s) => ['--set', s])],
    { env: { ...process.env, XDG_CONFIG_HOME: home }, encoding: 'utf8' });
    if (seed.status !== 0) throw new Error(`seed-settings failed: ${seed.stderr}`);

    const program = started(required('TESSAREL_BINARY'), [], { ...jackEnv, XDG_CONFIG_HOME: home }, log('tessarel'));
    processes.push(program);
    processes.push(started(required('JACK_TEST_CLIENT'), ['--composite'], jackEnv, log('feeder')));
    const line = `Web interface at http://127.0.0.1:${port}/`;
    for (let i = 0; i < 300 && !read('tessarel').includes(line); i++) {
      if (program.exitCode !== null) break;
      await sleep(100);
    }
    if (!read('tessarel').includes(line)) {
      throw new Error(`no "${line}" from the program (is the web server in place?):\n${read('tessarel')}`);
    }
    return { port, base: `http://127.0.0.1:${port}`, stop, output: () => read('tessarel') };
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
