// SPDX-License-Identifier: GPL-3.0-or-later
// The operator's page in headless Chromium against the whole program while
// crowds hold the other places of the connection table: each of the 255
// addresses of another network keeps one idle connection, opened again
// whenever the server lets it go; eight addresses hold 32 WebSockets each,
// pinging or fresh and idle; 300 addresses each hold a WebSocket, opened again
// at once when closed, in the operator's network or not. The page keeps
// updating, none of its requests gets 503, its WebSocket stays open, and a new
// page, a JSON read and a handshake from the operator are served meanwhile.
// Crowds that hold as many places as the operator: 300 addresses each in a /24
// of its own, 300 over 128 /24s beside two pages, 300 in two /24s reopening at
// once; the operator is served, and the server gives way seldom and stays cool.
// Apart from the page: one address over its share of the places gets 503, never a reset.
import { spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import { WebSocket } from 'ws';
import { get, json, sleep, waitFor } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

let program;
let browser;

before(async () => {
  ({ program, browser } = await startProgramAndBrowser(['4121=127.0.0.0/8']));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
});

// One idle connection from each address 127.0.1.1-255, which sends nothing and is opened
// again 100 ms after it ends (the pause keeps the renewal from spinning). They
// are first opened one after another: a burst would overflow the listening
// socket's queue, leaving connections the client holds and the server does not.
function idleCrowd(port) {
  let running = true;
  let ended = 0;
  const connected = new Set();
  const open = (x, next) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: `127.0.1.${x}` });
    socket.on('connect', () => {
      connected.add(socket);
      if (next) next();
    });
    socket.on('error', () => {});
    socket.resume();  // the 503 of a place given up is read, so its end is seen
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

test('with every other place held by an idle address of another network, the operator\'s page updates and the operator is served',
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
      await operator.page.screenshot({ path: artifact('stream-beside-a-crowd.png') });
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

// `each` WebSockets from every address of `addresses`, opened sixteen at a
// time; each pings every `pingEvery` ms when given, and every one is opened
// again at once when it closes or is refused.
function socketCrowd(port, addresses, each, pingEvery) {
  let running = true;
  let ended = 0;
  const open = new Set();
  const asking = new Set();  // on their way: ended too at the stop, so that none opens after it
  const connect = (from) => new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { localAddress: from, perMessageDeflate: false });
    asking.add(ws);
    let timer;
    ws.on('open', () => {
      asking.delete(ws);
      if (!running) return ws.terminate();
      open.add(ws);
      if (pingEvery) timer = setInterval(() => ws.ping(), pingEvery);
      resolve();
    });
    ws.on('error', () => {});
    ws.on('close', () => {
      clearInterval(timer);
      asking.delete(ws);
      if (open.delete(ws)) ended++;
      resolve();
      if (running) setImmediate(() => running && connect(from));
    });
  });
  const all = addresses.flatMap((from) => Array(each).fill(from));
  const opened = (async () => {
    for (let i = 0; i < all.length && running; i += 16) await Promise.all(all.slice(i, i + 16).map(connect));
  })();
  return {
    opened,
    connected: () => open.size,
    ended: () => ended,
    stop: () => {
      running = false;
      for (const ws of [...open, ...asking]) ws.terminate();
    },
  };
}

const range = (prefix, first, count) => Array.from({ length: count }, (_, i) => `${prefix}${first + i}`);

test('against crowds of pinging, fresh idle and reconnecting WebSockets, in its network or another, the operator is served',
  async () => {
    const cases = [
      { name: '8 addresses of its network × 32 WebSockets pinging every 2 s', from: range('127.0.0.', 2, 8), each: 32,
        ping: 2000 },
      { name: '8 addresses of another network × 32 WebSockets pinging every 2 s', from: range('127.0.1.', 1, 8),
        each: 32, ping: 2000 },
      { name: '256 fresh idle WebSockets from 8 addresses of its network', from: range('127.0.0.', 2, 8), each: 32 },
      { name: '300 addresses of other networks each holding an idle WebSocket, reconnecting at once',
        from: [...range('127.0.1.', 1, 255), ...range('127.0.2.', 1, 45)], each: 1 },
      { name: '300 addresses, 60 of them in its network, each holding an idle WebSocket, reconnecting at once',
        from: [...range('127.0.0.', 2, 60), ...range('127.0.1.', 1, 240)], each: 1 },
    ];
    const operator = await watchedPage('/stream');
    assert.ok(await waitFor(async () => await roundTrips(operator.page) >= 3, 10000), 'the page does not update');
    try {
      for (const c of cases) {
        const crowd = socketCrowd(program.port, c.from, c.each, c.ping);
        try {
          await crowd.opened;
          // The table is full: the operator's page holds one place, the crowd all the others it can.
          assert.ok(await waitFor(() => crowd.connected() >= 250, 20000), `${c.name}: ${crowd.connected()} connected`);
          const startTrips = await roundTrips(operator.page);
          let slowest = 0;
          const timed = async (what, request) => {
            const start = Date.now();
            await request();
            slowest = Math.max(slowest, Date.now() - start);
          };
          for (let i = 0; i < 3; i++) {
            await timed('front', async () => assert.equal((await get(program.port, '/')).status, 200,
              `${c.name}: front page, turn ${i}`));
            await timed('json', async () => assert.ok((await json(program.port, { 457: {} }))[457],
              `${c.name}: JSON read, turn ${i}`));
            await timed('handshake', async () => assert.equal(await handshake(program.port), 'open',
              `${c.name}: handshake, turn ${i}`));
            await sleep(500);  // the crowd goes on meanwhile; the page asks
          }
          assert.ok(await waitFor(async () => await roundTrips(operator.page) > startTrips, 10000),
            `${c.name}: the page stopped updating`);
          // Timed for the report only: a loaded machine must not fail the test.
          console.log(`${c.name}: the operator's slowest request took ${slowest} ms; ` +
                      `${crowd.ended()} WebSockets of the crowd gave way`);
        } finally {
          crowd.stop();
        }
        await operator.page.screenshot({ path: artifact('stream-beside-websocket-crowds.png') });
      }
      const { seen } = operator;
      assert.deepEqual(seen.statuses.filter((s) => !s.startsWith('200 ') && !s.startsWith('101 ')), []);
      assert.equal(seen.closes, 0, 'a WebSocket of the operator was closed');
      assert.deepEqual(seen.failed, []);
      assert.deepEqual(seen.errors, []);
    } finally {
      await operator.context.close();
    }
  });

// The program's process: the child of this test named tessarel.
function programPid() {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (stat.includes('(tessarel)') && Number(fields[1]) === process.pid) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  throw new Error('the program\'s process is not found');
}

// The CPU time the process has had, in seconds (user and system, from /proc/PID/stat).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in USER_HZ (100 a second on Linux)
}

// The operator's requests, one after another: each served at once, never a 503. The slowest, in ms.
async function operatorServed(name, turns) {
  let slowest = 0;
  const timed = async (request) => {
    const start = Date.now();
    await request();
    slowest = Math.max(slowest, Date.now() - start);
  };
  for (let i = 0; i < turns; i++) {
    await timed(async () => assert.equal((await get(program.port, '/')).status, 200, `${name}: front page, turn ${i}`));
    await timed(async () => assert.ok((await json(program.port, { 457: {} }))[457], `${name}: JSON read, turn ${i}`));
    await timed(async () => assert.equal(await handshake(program.port), 'open', `${name}: handshake, turn ${i}`));
    await sleep(300);
  }
  return slowest;
}

// Networks 127.N.M/24 from 127.1.0 on, the k-th host of each.
const ownNetworks = (count) => Array.from({ length: count }, (_, k) => `127.${1 + (k >> 8)}.${k & 0xFF}.1`);
const overNetworks = (count, networks) =>
  Array.from({ length: count }, (_, k) => `127.3.${k % networks}.${1 + Math.floor(k / networks)}`);

test('crowds holding as many places as the operator\'s: the operator is served, the server gives way seldom and stays cool',
  async () => {
    const cases = [
      { name: '300 addresses each in a /24 of its own, one idle WebSocket each', from: ownNetworks(300), pages: 1 },
      { name: '300 addresses over 128 /24s beside two pages', from: overNetworks(300, 128), pages: 2 },
      { name: '300 addresses in two /24s, each reopening at once',
        from: [...range('127.4.1.', 1, 150), ...range('127.4.2.', 1, 150)], pages: 1 },
    ];
    const pid = programPid();
    const pages = [await watchedPage('/stream')];
    try {
      for (const c of cases) {
        while (pages.length < c.pages) pages.push(await watchedPage('/stream'));
        for (const { page } of pages) {
          const trips = await roundTrips(page);
          assert.ok(await waitFor(async () => await roundTrips(page) > trips, 10000), `${c.name}: a page does not update`);
        }
        // What the program takes with the pages alone, over 5 s.
        const [baseFrom, baseAt] = [cpuSeconds(pid), Date.now()];
        await sleep(5000);
        const base = (cpuSeconds(pid) - baseFrom) / ((Date.now() - baseAt) / 1000);
        const crowd = socketCrowd(program.port, c.from, 1);
        try {
          await crowd.opened;
          assert.ok(await waitFor(() => crowd.connected() >= 250, 20000), `${c.name}: ${crowd.connected()} connected`);
          await sleep(2000);  // the shares even out
          // What the crowd alone costs: the WebSockets it lost, the program's CPU, over 5 s.
          const [endedBefore, cpuBefore, startedAt] = [crowd.ended(), cpuSeconds(pid), Date.now()];
          await sleep(5000);
          const seconds = (Date.now() - startedAt) / 1000;
          const evictions = (crowd.ended() - endedBefore) / seconds;
          const core = (cpuSeconds(pid) - cpuBefore) / seconds;
          const startTrips = await roundTrips(pages[0].page);
          const slowest = await operatorServed(c.name, 3);
          assert.ok(await waitFor(async () => await roundTrips(pages[0].page) > startTrips, 10000),
            `${c.name}: the page stopped updating`);
          console.log(`${c.name}: ${crowd.connected()} held; ${evictions.toFixed(1)} places given up a second, ` +
                      `the program at ${(100 * core).toFixed(1)} % of a core against ${(100 * base).toFixed(1)} % ` +
                      `with the pages alone; the operator's slowest request ${slowest} ms`);
          assert.ok(evictions <= 100, `${c.name}: ${evictions.toFixed(1)} places given up a second`);
          assert.ok(core < 1 / 3, `${c.name}: the program at ${(100 * core).toFixed(1)} % of a core`);
        } finally {
          crowd.stop();
        }
        await pages[0].page.screenshot({ path: artifact('stream-beside-even-crowds.png') });
      }
      for (const { seen } of pages) {
        assert.deepEqual(seen.statuses.filter((s) => !s.startsWith('200 ') && !s.startsWith('101 ')), []);
        assert.equal(seen.closes, 0, 'a WebSocket of the operator was closed');
        assert.deepEqual(seen.failed, []);
        assert.deepEqual(seen.errors, []);
      }
    } finally {
      for (const { context } of pages) await context.close();
    }
  });

// ab's counts: complete requests, and the failed ones by kind.
function abCounts(output) {
  const count = (label) => Number((output.match(new RegExp(`${label}:\\s+(\\d+)`)) || [])[1]);
  return { complete: count('Complete requests'), failed: count('Failed requests'), non2xx: count('Non-2xx responses') || 0 };
}

test('one address over its share of the places is answered 503 with Retry-After, never reset', async () => {
  // ab, 50 at a time from 127.0.0.1, 1000 requests: every one answered (its failures would count or abort ab).
  const ab = spawnSync('ab', ['-l', '-n', '1000', '-c', '50', `http://127.0.0.1:${program.port}/`],
    { encoding: 'utf8', timeout: 120000 });
  const counts = abCounts(ab.stdout);
  console.log(`ab -c 50: ${counts.complete} complete, ${counts.non2xx} not 200, ${counts.failed} failed`);
  assert.equal(ab.status, 0, `ab ended with ${ab.status}: ${ab.stderr}`);
  assert.equal(counts.complete, 1000);
  assert.equal(counts.failed, 0);
  // 100 fetches at once: each is 200, or 503 with its Retry-After.
  const replies = await Promise.all(Array.from({ length: 100 }, () =>
    fetch(`http://127.0.0.1:${program.port}/`).then(async (r) => ({ status: r.status, retry: r.headers.get('retry-after'),
      body: await r.text() }), (e) => ({ status: `failed: ${e.cause ? e.cause.code : e.message}` }))));
  const statuses = {};
  for (const r of replies) statuses[r.status] = (statuses[r.status] || 0) + 1;
  console.log(`100 fetches at once: ${JSON.stringify(statuses)}`);
  for (const r of replies) {
    assert.ok(r.status === 200 || r.status === 503, `a fetch got ${r.status}`);
    if (r.status === 503) assert.equal(r.retry, '1');
  }
});
