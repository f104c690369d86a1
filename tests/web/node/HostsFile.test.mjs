// SPDX-License-Identifier: GPL-3.0-or-later
// The names a Host may give, as the whole program reads them from /etc/hosts:
// a FIFO there and a 1.3 MB block list rewritten a hundred times a second
// while requests come, and a Host with the trailing dot of a name's absolute
// form. The test runs in a mount namespace of its own (unshare --mount) and
// binds files of its own over /etc/hosts there; the machine's file is never
// touched, and the test refuses to start unless an ancestor's namespace is another.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, constants, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import net from 'node:net';
import { hostname, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, waitFor } from '../harness.mjs';
import { belowAnotherNamespace } from '../namespace.mjs';

const folder = mkdtempSync(join(tmpdir(), 'tessarel-hosts-'));
const hostsFile = join(folder, 'hosts');
const fifo = join(folder, 'fifo');
let program;
let mounted = 0;  // files this test bound over /etc/hosts, one over the other

function run(command, ...args) {
  const done = spawnSync(command, args, { encoding: 'utf8' });
  assert.equal(done.status, 0, `${command} ${args.join(' ')}: ${done.stderr}`);
}
const bindOverHosts = (file) => {
  run('mount', '--bind', file, '/etc/hosts');
  mounted++;
};
const unbindHosts = () => {
  run('umount', '/etc/hosts');
  mounted--;
};

// The hosts file the program reads, written in place (the bind mount holds its inode).
const writeHosts = (text) => writeFileSync(hostsFile, text);
const stockHosts = '127.0.0.1 localhost\n127.0.1.1 hosts-test-station\n::1 localhost ip6-localhost\n';

// A GET with the Host given, straight to the program: its status, or 0 when no
// reply came within 10 s; and how long it took.
function statusFor(host) {
  return new Promise((resolve) => {
    const began = Date.now();
    const socket = net.connect({ host: '127.0.0.1', port: program.port });
    let reply = '';
    const timer = setTimeout(() => socket.destroy(), 10000);
    socket.on('connect', () => socket.write(`GET /layout.json HTTP/1.1\r\nHost: ${host}\r\n\r\n`));
    socket.on('data', (d) => {
      reply += d.toString('latin1');
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ status: Number((/^HTTP\/1\.\d (\d{3})/.exec(reply) || [0, 0])[1]), ms: Date.now() - began });
    });
  });
}

before(async () => {
  assert.ok(belowAnotherNamespace('mnt'),
    'this test binds files over /etc/hosts: run it in a mount namespace of its own (unshare --mount)');
  writeHosts(stockHosts);
  spawnSync('mkfifo', [fifo]);
  bindOverHosts(hostsFile);
  program = await startProgram([]);
});

after(async () => {
  if (program) await program.stop();
  while (mounted > 0) unbindHosts();
  rmSync(folder, { recursive: true, force: true });
});

test('a Host with one trailing dot is the name without it', async () => {
  const port = program.port;
  const cases = [
    [`localhost.:${port}`, 200], ['localhost.', 200], [`LOCALHOST.:${port}`, 200],
    [`hosts-test-station.:${port}`, 200], [`hosts-test-station:${port}`, 200],
    [`${hostname()}.:${port}`, 200],
    [`localhost..:${port}`, 421], [`.:${port}`, 421], [`hosts-test-station..:${port}`, 421],
    [`localhost.evil.example.:${port}`, 421], [`.localhost:${port}`, 421],
  ];
  for (const [host, status] of cases) assert.equal((await statusFor(host)).status, status, host);
});

test('a FIFO at /etc/hosts holds no request up, and is said once in the log', async () => {
  const port = program.port;
  bindOverHosts(fifo);
  try {
    // The program sees the FIFO within seconds; every request meanwhile and after is served.
    const line = 'The hosts file /etc/hosts is not a regular file: the web server takes no names from it';
    const answered = [];
    const until = Date.now() + 20000;
    while ((!program.output().includes(line) || answered.length < 20) && Date.now() < until) {
      answered.push((await statusFor(`127.0.0.1:${port}`)).status);
    }
    assert.ok(answered.length >= 20 && answered.every((s) => s === 200), `replies: ${answered.join(' ')}`);
    assert.ok(program.output().includes(line), program.output().slice(-2000));
    // Its names are gone with it; the machine's own name and localhost stay.
    assert.ok(await waitFor(async () => (await statusFor(`hosts-test-station:${port}`)).status === 421, 10000));
    assert.equal((await statusFor(`localhost:${port}`)).status, 200);
    assert.equal((await statusFor(`${hostname()}:${port}`)).status, 200);
    assert.equal(program.output().split(line).length - 1, 1, 'said more than once');
  } finally {
    // A reader that waits for a writer of the FIFO is let go, so the FIFO can be unbound.
    try {
      closeSync(openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK));
    } catch { /* no reader waits */ }
    unbindHosts();
  }
  // The regular file back: its names are read again.
  writeHosts(`${stockHosts}127.0.1.1 after-the-fifo\n`);
  assert.ok(await waitFor(async () => (await statusFor(`after-the-fifo:${port}`)).status === 200, 10000));
});

test('a 1.3 MB hosts file rewritten 100 times a second holds no request up', async () => {
  const port = program.port;
  // A block list: one own name at the top, one past the first MiB.
  let list = '127.0.0.1 localhost\n127.0.1.1 block-list-station\n';
  for (let i = 0; list.length < 1300000; i++) list += `0.0.0.0 ads-${i}.tracker.example\n`;
  list += '127.0.1.1 past-the-first-mebibyte\n';
  writeHosts(list);
  assert.ok(await waitFor(async () => (await statusFor(`block-list-station:${port}`)).status === 200, 20000),
    program.output().slice(-2000));
  // Rewritten whole in place, each time with another count at its end, never cut
  // short on the way (a truncation would leave a reader an empty file for a moment).
  let rewrites = 0;
  const fd = openSync(hostsFile, 'r+');
  const writer = setInterval(() => {
    rewrites++;
    const text = Buffer.from(`${list}# ${String(rewrites).padStart(8, '0')}\n`);
    writeSync(fd, text, 0, text.length, 0);
  }, 10);
  const replies = [];
  try {
    for (const end = Date.now() + 5000; Date.now() < end;) replies.push(await statusFor(`block-list-station:${port}`));
  } finally {
    clearInterval(writer);
    closeSync(fd);
  }
  const slowest = Math.max(...replies.map((r) => r.ms));
  console.log(`${replies.length} requests in 5 s while the file was rewritten ${rewrites} times; slowest ${slowest} ms`);
  assert.ok(replies.every((r) => r.status === 200), replies.map((r) => r.status).join(' '));
  // Read on the request path, a re-read of this file took a request 1-3 s.
  assert.ok(replies.length >= 50, `only ${replies.length} requests served in 5 s`);
  assert.equal((await statusFor(`past-the-first-mebibyte:${port}`)).status, 421);
  const line = 'The hosts file /etc/hosts is larger than 1048576 bytes: the web server takes no names from the lines past them';
  assert.equal(program.output().split(line).length - 1, 1, program.output().slice(-2000));
  writeHosts(stockHosts);
});
