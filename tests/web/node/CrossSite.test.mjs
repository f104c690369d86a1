// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile pages in headless Chromium against the whole program
// (tests/web/harness.mjs): a page of a second local server, and a page under
// a name that its owner's DNS points at this machine (DNS rebinding, played
// by Chromium's host resolver rules and a page the test serves under that
// name and the program's port). Neither may change a setting or read the
// stream key, whether the address is plain or padded beyond the server's
// receive limit. Values are read back afterwards through the remote-control
// API without a browser.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { get, json } from '../harness.mjs';
import { startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const KEY = '5c0ffee15c0ffee15c0ffee15c0ffee1';
const SLIDER = 4588;
const REBOUND = 'rebound.example';
const PAD = 'a'.repeat(33000);
let program;
let browser;

before(async () => {
  // Chromium's own local-network checks are off, as in browsers that have none:
  // the server alone must refuse.
  ({ program, browser } = await startProgramAndBrowser([`${SLIDER}=64`], { key: KEY },
    [`--host-resolver-rules=MAP ${REBOUND} 127.0.0.1`,
      '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests']));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
});

async function value(id) {
  const reply = await json(program.port, { [id]: { forced: '1' } });
  return reply[id] && reply[id].value;
}

const changePath = (to) => `/json-1/${encodeURIComponent(JSON.stringify({ [SLIDER]: { new_value: to } }))}`;
const readKeyPath = `/json-1/${encodeURIComponent(JSON.stringify({ 5350: {} }))}`;

// The slider values the attempts ask for, none asked for twice.
let nextValue = 10;
const fresh = () => String(nextValue++);

// An attacker's page aiming at `target` (empty: its own origin): each way in
// asks for its own slider value, so a change tells which one got through.
// It records what it could read in window.seen and sets window.done.
function attackerPage(target, socketUrl) {
  const attempts = [
    { kind: 'img', pad: '' }, { kind: 'img', pad: PAD }, { kind: 'fetch', pad: '' }, { kind: 'fetch', pad: PAD },
  ].map((a) => ({ ...a, to: fresh() }));
  return `<!DOCTYPE html><html><body><script>
window.seen = { scripts: [], reads: [], socket: false };
const target = ${JSON.stringify(target)};
const waits = [];
const settled = (p) => waits.push(p.then(() => {}, () => {}));
for (const a of ${JSON.stringify(attempts.map((a) => ({ ...a, path: changePath(a.to) })))}) {
  const url = target + a.path + a.pad;
  if (a.kind === 'img') {
    const i = new Image();
    settled(new Promise((resolve) => { i.onload = i.onerror = resolve; }));
    i.src = url;
  } else {
    settled(fetch(url, { mode: 'no-cors' }));
  }
}
for (const pad of ['', ${JSON.stringify(PAD)}]) {
  settled(fetch(target + ${JSON.stringify(readKeyPath)} + pad).then((r) => r.text())
    .then((t) => window.seen.reads.push(t)));
  settled(new Promise((resolve) => {
    const s = document.createElement('script');
    s.onload = s.onerror = () => {
      const w = typeof WIDGET === 'undefined' ? undefined : WIDGET[5350];
      window.seen.scripts.push(w === undefined ? null : JSON.stringify(w));
      resolve();
    };
    s.src = target + '/objects.js?-1' + pad;
    document.body.appendChild(s);
  }));
}
settled(new Promise((resolve) => {
  const ws = new WebSocket(${JSON.stringify(socketUrl)});
  ws.onopen = () => {
    window.seen.socket = true;
    ws.send(${JSON.stringify(changePath(fresh()))});
    setTimeout(resolve, 500);
  };
  ws.onerror = ws.onclose = resolve;
}));
Promise.all(waits).then(() => { window.done = true; });
</script></body></html>`;
}

// Opens `url` in a fresh context (`serve` answers that one address), waits for
// the page's attempts, and checks that none got anywhere.
async function attack(url, serve) {
  const before = await value(SLIDER);
  const context = await browser.newContext();
  let seen;
  try {
    if (serve) await context.route(url, (route) => route.fulfill({ contentType: 'text/html', body: serve }));
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => window.done === true, null, { timeout: 30000 });
    seen = await page.evaluate(() => window.seen);
  } finally {
    await context.close();
  }
  const problems = [];
  if (seen.socket) problems.push('the WebSocket opened');
  if (seen.scripts.some((s) => s !== null)) problems.push('/objects.js declared the key\'s widget');
  if (seen.reads.some((t) => t.includes(KEY))) problems.push('a reply with the key was read');
  const after = await value(SLIDER);
  if (after !== before) problems.push(`${SLIDER} changed from ${before} to ${after}`);
  assert.deepEqual(problems, [], url);
  return seen;
}

test('the key is there to be read and the slider can be changed without a browser', async () => {
  assert.equal((await json(program.port, { 5350: {} }))['5350'].value, KEY);
  assert.equal(await value(SLIDER), '64');
  await get(program.port, changePath('65'));
  assert.equal(await value(SLIDER), '65');
  await get(program.port, changePath('64'));
});

test('a page of another local server changes nothing and reads nothing, padded or not', async () => {
  let html = '';
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  try {
    for (const origin of [`http://127.0.0.1:${port}/`, `http://localhost:${port}/`]) {
      html = attackerPage(program.base, `ws://127.0.0.1:${program.port}/`);
      await attack(origin);
    }
  } finally {
    server.close();
  }
});

test('a page under a name pointed at this machine changes nothing and reads nothing, padded or not', async () => {
  const origin = `http://${REBOUND}:${program.port}`;
  const seen = await attack(`${origin}/`, attackerPage('', `ws://${REBOUND}:${program.port}/`));
  // Its own origin's replies are readable to it: the refusals, and no settings.
  assert.deepEqual(seen.reads.map((t) => t.slice(0, 24)).sort(),
    ['The address is longer th', 'This name is not this ma'], JSON.stringify(seen.reads));
});
