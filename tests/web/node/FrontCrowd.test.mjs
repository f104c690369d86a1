// SPDX-License-Identifier: GPL-3.0-or-later
// The operator's page in headless Chromium against the whole program while
// every other place of the connection table is held: each of the 255
// addresses 127.0.0.1-255 of the allow-list keeps one idle connection, opened
// again whenever the server lets it go. The page keeps updating, none of its
// requests gets 503, its WebSocket stays open, and a new page, a JSON read and
// a handshake from the operator are served meanwhile.
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { WebSocket } from 'ws';
import { CHROMIUM_ARGS, get, json, sleep, startProgram, waitFor } from '../harness.mjs';

const artifacts = join(process.env.TEST_ARTIFACTS || join(process.cwd(), 'test-artifacts'), 'web');
let program;
let browser;

before(async () => {
  program = await startProgram(['4121=127.0.0.0/24']);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

// One idle connection from each address, which sends nothing and is opened
// again 100 ms after it ends (the pause keeps the renewal from spinning). They
// are first opened one after another: a burst would overflow the listening
// socket's queue, leaving connections the client holds and the server does not.
function idleCrowd(port) {
  let running = true;
  let ended = 0;
  const connected = new Set();
  const open = (x, next) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: `127.0.0.${x}` });
    socket.on('connect', () => {
      connected.add(socket);
      if (next) next();
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      connected.delete(socket);
      ended++;
      if (running) setTimeout(() => running && open(x), 100);
    });
  };
  const openFrom = (x) => open(x, x < 255 ? () => openFrom(x + 1) : undefined);
  openFrom(1);
  return {
    connected: () => connected.size,
    ended: () => ended,
    stop: () => {
      running = false;
      for (const socket of connected) socket.destroy();
    },
  };
}

// A page that records every reply's status, its WebSockets' closes and failed requests.
async function watchedPage(path) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const seen = { statuses: [], closes: 0, failed: [], errors: [] };
  page.on('response', (r) => seen.statuses.push(`${r.status()} ${new URL(r.url()).pathname}`));
  page.on('requestfailed', (r) => seen.failed.push(new URL(r.url()).pathname));
  page.on('websocket', (ws) => ws.on('close', () => seen.closes++));
  page.on('pageerror', (e) => seen.errors.push(e.message));
  await page.goto(`${program.base}${path}`);
  await page.waitForSelector('#tz-page .tz-item');
  return { context, page, seen };
}

const roundTrips = (page) => page.evaluate(() => window.TessarelUpdater.roundTrips);

// The operator's handshake: true once open (then closed again).
async function handshake(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  ws.on('error', () => {});
  const [how] = await Promise.race([once(ws, 'open').then(() => ['open']), once(ws, 'close').then(() => ['closed']),
    once(ws, 'unexpected-response').then(([, response]) => [`status ${response.statusCode}`])]);
  ws.terminate();
  return how;
}

test('with every other place held by an idle address, the operator\'s page updates and the operator is served',
  async () => {
    const operator = await watchedPage('/stream');
    assert.ok(await waitFor(async () => await roundTrips(operator.page) >= 3, 10000), 'the page does not update');
    const crowd = idleCrowd(program.port);
    try {
      assert.ok(await waitFor(() => crowd.connected() === 255, 20000), `${crowd.connected()} of 255 connected`);
      const startTrips = await roundTrips(operator.page);
      const startEnded = crowd.ended();
      let second = null;
      for (let i = 0; i < 6; i++) {
        const front = await get(program.port, '/');
        assert.equal(front.status, 200, `front page, turn ${i}`);
        const reply = await json(program.port, { 457: {} });
        assert.ok(reply[457], `JSON read, turn ${i}: ${JSON.stringify(reply)}`);
        assert.equal(await handshake(program.port), 'open', `handshake, turn ${i}`);
        if (i === 2) second = await watchedPage('/stream');  // a page opened meanwhile gets all its files
        await sleep(1000);  // the churn goes on for a while; the page asks meanwhile
      }
      const trips = await roundTrips(operator.page) - startTrips;
      await operator.page.screenshot({ path: join(artifacts, 'stream-beside-a-crowd.png') });
      console.log(`${trips} round trips of the page in 6 s; ${crowd.ended() - startEnded} idle connections gave way`);
      // Each request of the operator took the place of an idle connection: the table was full.
      assert.ok(crowd.ended() - startEnded >= 18, `only ${crowd.ended() - startEnded} idle connections gave way`);
      assert.ok(trips >= 6, `the page made ${trips} round trips in 6 s`);
      assert.ok(await roundTrips(second.page) >= 1, 'the page opened meanwhile does not update');
      for (const { seen } of [operator, second]) {
        assert.deepEqual(seen.statuses.filter((s) => !s.startsWith('200 ') && !s.startsWith('101 ')), []);
        assert.equal(seen.closes, 0, 'a WebSocket of the operator was closed');
        assert.deepEqual(seen.failed, []);
        assert.deepEqual(seen.errors, []);
      }
      await second.context.close();
    } finally {
      crowd.stop();
      await operator.context.close();
    }
  });
