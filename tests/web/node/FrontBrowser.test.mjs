// SPDX-License-Identifier: GPL-3.0-or-later
// The browser front end in headless Chromium against the whole program with
// the JACK demo input (tests/web/harness.mjs): pages and their layout, the
// live displays, changes reaching the parameters and the settings file, an
// expired session, the error list, the POST fallback, a second origin that
// must not change anything, and injected texts. Values are read back through
// the remote-control API.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { get, json, udpDestination, waitFor } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const PAGES = ['/stream', '/soundcards', '/security', '/gps'];
const INJECTED = '<img src=x onerror="window.pwned=1">';
let program;
let browser;
let layout;
let sink;

before(async () => {
  // The stream's destination: a socket of the test's own that drops what comes.
  sink = await udpDestination();
  const udpPort = sink.address().port;
  ({ program, browser } = await startProgramAndBrowser([],
    { seed: ['--destination', 'on', '--host', '127.0.0.1', '--port', String(udpPort), '--k', '64'] }));
  layout = JSON.parse((await get(program.port, '/layout.json')).body.toString('utf8'));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  if (sink) sink.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function value(id) {
  const reply = await json(program.port, { [id]: { forced: '1' } });
  return reply[id] && reply[id].value;
}

// A page of its own session that records errors, failed requests and what
// goes over its WebSocket.
async function openPage(options = {}) {
  const context = await browser.newContext({ viewport: options.viewport || { width: 1280, height: 900 } });
  const page = await context.newPage();
  const seen = { errors: [], sent: [], sockets: [], posts: [] };
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') seen.errors.push(`console: ${m.text()} (${m.location().url})`);
  });
  page.on('requestfailed', (r) => seen.errors.push(`failed: ${r.url()} ${r.failure() && r.failure().errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400) seen.errors.push(`status ${r.status()}: ${r.url()}`);
    if (r.request().method() === 'POST') seen.posts.push({ path: new URL(r.url()).pathname, status: r.status() });
  });
  page.on('websocket', (ws) => {
    const socket = seen.sockets.length;
    seen.sockets.push(ws.url());
    ws.on('framesent', (f) => seen.sent.push({ socket, text: String(f.payload) }));
  });
  if (options.noWebSocket) await page.addInitScript(() => { delete window.WebSocket; });
  return { context, page, seen };
}

const item = (page, id, view = 0) => page.locator(`#tz-page [data-widget="${id}"][data-view="${view}"]`);

// Every id of a part of the layout, in order; with `headings` false only those of items.
function pageIds(node, headings = true, out = []) {
  if (Array.isArray(node)) node.forEach((n) => pageIds(n, headings, out));
  else if (node && typeof node === 'object') {
    for (const key of ['widget', 'addWidget', 'deleteWidget', ...(headings ? ['displayWidget'] : [])]) {
      if (typeof node[key] === 'number') out.push(node[key]);
    }
    for (const key of ['contents', 'widgets', 'group']) if (node[key]) pageIds(node[key], headings, out);
  }
  return out;
}

test('layout.json names only declared widgets, each once per page, and every setting outside the web group', async () => {
  const script = (await get(program.port, '/objects.js')).body.toString('latin1');
  const declared = new Map();
  for (const m of script.matchAll(/^Add(\w+)\((\d+),/gm)) declared.set(Number(m[2]), m[1]);
  for (const m of script.matchAll(/^AddWidget\((\d+),/gm)) declared.set(Number(m[1]), 'Widget');
  assert.ok(declared.size > 600, 'the widget script declares the tree');
  const all = new Set(pageIds(layout));
  for (const n of layout.notificationWidgets) all.add(n.widget);
  for (const id of all) assert.ok(declared.has(id), `id ${id} is not declared by /objects.js`);
  for (const page of layout.contents) {
    const ids = pageIds(page.contents);
    assert.equal(new Set(ids).size, ids.length, `an id appears twice on ${page.url}`);
  }
  const list = layout.contents[0].contents[2].widgets[1].group;
  assert.equal(list.groupType, 'listGroup');
  assert.equal(list.widgets.length, 100);
  list.widgets.forEach((row, n) => {
    assert.deepEqual([row.addWidget, row.deleteWidget, ...row.widgets.map((w) => w.widget)],
      [11815 + n, 11915 + n, 4217 + n, 4317 + n, 4417 + n, 4653 + n], `row ${n}`);
  });
  const web = new Set([524, 525, 4121, 11078]);
  for (const [id, kind] of declared) {
    if (kind === 'Header' || web.has(id)) continue;
    assert.ok(all.has(id), `setting ${id} (${kind}) is on no page`);
  }
});

test('every page renders its labels with no errors and updates over "websocket/"', async () => {
  const { context, page, seen } = await openPage();
  for (const path of ['/', ...PAGES, '/instance1/stream']) {
    // Only the sockets of this page load count; the last page's may still send.
    const first = seen.sockets.length;
    const sent = () => seen.sent.filter((m) => m.socket >= first).map((m) => m.text);
    await page.goto(`${program.base}${path}`);
    await page.waitForSelector('#tz-page .tz-item');
    await waitFor(() => sent().length >= 3);
    const instance = path.startsWith('/instance1/') ? '/instance1/' : '/';
    const sockets = seen.sockets.slice(first);
    assert.ok(sockets.length > 0 && sockets.every((u) => new URL(u).pathname === `${instance}websocket/`),
      `${path}: sockets ${sockets}`);
    assert.ok(sent().length >= 3 && sent().every((m) => m.startsWith(`${instance}update`)),
      `${path}: messages ${sent().map((m) => m.slice(0, 40))}`);
    // Every layout item is there with its label (the layout's, for a widget without one); the advanced ones
    // once toggled.
    const url = path === '/' ? PAGES[0] : path.replace('/instance1', '');
    const contents = layout.contents.find((p) => p.url === url).contents;
    const labels = {};
    (function named(node) {
      if (Array.isArray(node)) node.forEach(named);
      else if (node && typeof node === 'object') {
        if (node.widgetOptions && node.widgetOptions.label) labels[node.widget] = node.widgetOptions.label;
        Object.values(node).forEach(named);
      }
    })(contents);
    const check = await page.evaluate(([list, given]) => list.filter((id) => {
      const node = document.querySelector(`#tz-page [data-widget="${id}"]`);
      if (!node) return true;
      const name = node.querySelector('.tz-name') || node;
      return name.textContent !== (given[id] || window.WIDGET[id].text.label[0]);
    }), [pageIds(contents, false), labels]);
    assert.deepEqual(check, [], `${path}: items without their label`);
    const advanced = await page.locator('#tz-page .tz-advanced').count();
    const held = page.locator('#tz-page .tz-level-hidden');
    assert.equal(await held.count(), advanced, `${path}: advanced items shown at level 0`);
    if (advanced) {
      await page.locator('#tz-advanced').check();
      assert.equal(await held.count(), 0, `${path}: advanced items held back after the toggle`);
      await page.locator('#tz-advanced').uncheck();
    }
    await page.screenshot({ path: artifact(`${path.replace(/\//g, '_') || 'root'}.png`) });
  }
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('scopes and the spectrum draw and move; zoom changes the time scale; 5 round trips a second', async () => {
  // Tall enough for every display to be in sight, and so asked for.
  const { context, page, seen } = await openPage({ viewport: { width: 1280, height: 2000 } });
  await page.goto(`${program.base}/soundcards`);
  await page.waitForSelector('#tz-page canvas');
  const signature = (id) => page.evaluate((n) => {
    const canvas = document.querySelector(`[data-widget="${n}"] canvas`);
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0;
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) {
      const v = data[i] + data[i + 1] + data[i + 2];
      sum = (sum * 31 + v * (i + 1)) % 1000000007;
      if (v > 3 * 0x10 + 0x08) lit++;  // brighter than the fill
    }
    return { lit, sum };
  }, id);
  const displays = [10252, 10251, 10389, 10390];
  const first = {};
  for (const id of displays) {
    first[id] = await waitFor(async () => {
      const s = await signature(id);
      return s.lit > 0 ? s : null;
    });
    assert.ok(first[id], `display ${id} is still blank (no display records in the update replies?)`);
  }
  for (const id of displays) {
    assert.ok(await waitFor(async () => (await signature(id)).sum !== first[id].sum), `display ${id} did not change`);
  }
  const scale = page.locator('[data-widget="10252"] .tz-timescale');
  const before = await scale.textContent();
  await page.locator('[data-widget="10252"] .tz-zoom-in').click();
  assert.ok(await waitFor(async () => (await scale.textContent()) !== before), 'zoom-in left the time scale');
  // Some 5 s span of the next 30 s holds 25 round trips: a busy machine may
  // slow one span, while a slower pace fails them all.
  const trips = () => page.evaluate(() => window.TessarelUpdater.roundTrips);
  const rates = [];
  for (let span = 0; span < 6 && !rates.some((r) => r >= 5); span++) {
    const from = await trips();
    await sleep(5000);
    rates.push(((await trips()) - from) / 5);
  }
  assert.ok(rates.some((r) => r >= 5), `round trips a second: ${rates}`);
  await page.screenshot({ path: artifact('soundcards-live.png') });
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('injected text never becomes a destination address, and the field shows none', async () => {
  // Row 1 shown and on, so that its address takes a value.
  await json(program.port, { 11816: {} });
  await json(program.port, { 4218: { new_value: '1' } });
  // As typed bytes of the remote client: no host name holds '<', a blank or a quote.
  await get(program.port, `/update-1/4318,0,0,0,0,0,${[...Buffer.from(INJECTED)].join(',')}/`);
  assert.equal(await value(4318), '');
  const { context, page } = await openPage();
  await page.goto(`${program.base}/stream`);
  const field = item(page, 4318).locator('input');
  await field.waitFor();
  assert.equal(await field.inputValue(), '');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.locator('#tz-page img').count(), 0);
  await json(program.port, { 4218: { new_value: '0' } });
  await json(program.port, { 11916: {} });
  await context.close();
});

test('a failed key raises the error list; dismissed, its slot is empty', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/security`);
  const count = page.locator('.tz-errors .tz-count');
  await page.waitForSelector('#tz-page [data-widget="11286"] input');
  await waitFor(async () => (await count.textContent()) !== '');
  const before = Number(await count.textContent());
  // A password hashed first: its button and "Activate hash" share the page's one counter.
  const password = item(page, 11284).locator('input');
  assert.equal(await password.getAttribute('type'), 'password');
  await password.fill('a stream password');
  await password.press('Enter');
  const toHash = item(page, 11285).locator('.tz-press');
  assert.ok(await waitFor(async () => toHash.isEnabled()), '"Password to hash" stays disabled');
  await toHash.click();
  const hash = item(page, 11286).locator('input');
  await hash.fill('00112233445566778899aabbccddeeff');
  const activate = item(page, 11287).locator('.tz-press');
  assert.ok(await waitFor(async () => activate.isEnabled()), '"Activate hash" stays disabled after a typed hash');
  await activate.click();
  // Every press of every request: one that waited for the program to enable its
  // button may go in one request with the next.
  const presses = () => seen.sent.flatMap((m) => [...m.text.matchAll(/\/(1128[57]),0,0,0,[01],(-?\d+)(?=\/)/g)])
    .map((m) => `${m[1]}:${m[2]}`);
  assert.ok(await waitFor(() => presses().length === 2), `presses ${presses()}`);
  assert.deepEqual(presses(), ['11285:1', '11287:2']);
  // The page refuses a malformed key, so the remote client types and activates it.
  await json(program.port, { 11286: { new_value: 'not-a-key' } });
  await json(program.port, { 11287: {} });
  const text = 'Failed to decode stream protection key, incorrect length';
  const entry = page.locator('.tz-error', { hasText: text });
  assert.ok(await waitFor(async () => (await entry.count()) > 0), `no "${text}" in the list`);
  assert.ok(Number(await count.textContent()) > before, 'the bell count did not rise');
  // The toast follows with the message's severity, one remote-control reply later.
  assert.ok(await waitFor(async () => (await page.locator('.tz-toast', { hasText: text }).count()) > 0, 5000),
    'no toast');
  const slot = Number(await entry.first().getAttribute('data-slot'));
  const listed = await json(program.port, { 11086: { forced: '1' } });
  assert.ok(listed[11086][slot].text.endsWith(text), listed[11086][slot].text);
  await page.locator('.tz-bell').click();
  await entry.first().locator('.tz-dismiss').click();
  assert.ok(await waitFor(async () => {
    const reply = await json(program.port, { 11086: { forced: '1' } });
    return !reply[11086][slot];
  }, 3000), 'the dismissed slot still counts');
  assert.equal(await entry.count(), 0);
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes('a stream password'), stored);
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('without WebSocket the page updates through POST and a switch change reads back', async () => {
  const { context, page, seen } = await openPage({ noWebSocket: true });
  await page.goto(`${program.base}/stream`);
  await page.waitForSelector('#tz-page [data-widget="4217"] input');
  assert.ok(await waitFor(() => seen.posts.length >= 3), 'no POST updates');
  assert.ok(seen.posts.every((p) => p.path.startsWith('/update') && p.status === 200), JSON.stringify(seen.posts));
  const box = item(page, 4217).locator('input');
  const was = await value(4217);
  // Switching a row that sends off asks first.
  page.on('dialog', (d) => d.accept());
  await box.click();
  assert.ok(await waitFor(async () => (await value(4217)) !== was), 'the switch change did not arrive');
  await box.click();
  assert.ok(await waitFor(async () => (await value(4217)) === was), 'the switch did not go back');
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('a second origin changes nothing, while the same requests without Origin do', async () => {
  assert.equal(await value(4217), '1');
  const slider = await value(4588);
  const other = slider === '50' ? '51' : '50';
  const jsonPath = `/json-1/${encodeURIComponent(JSON.stringify({ 4588: { new_value: other } }))}`;
  const updatePath = '/update-1/4217,0,0,0,0,0/';
  const target = program.base;
  const html = `<!DOCTYPE html><html><body><iframe name="sink"></iframe>
<form id="f" method="POST" target="sink" action="${target}${jsonPath}"></form>
<script>
window.socketOpened = false;
const ws = new WebSocket('ws://127.0.0.1:${program.port}/websocket/');
ws.onopen = () => { window.socketOpened = true; ws.send('/update-1/4217,0,0,0,0,0/'); };
fetch('${target}${updatePath}', { method: 'POST', mode: 'no-cors', body: '' }).catch(() => {});
document.getElementById('f').submit();
for (const path of ['${updatePath}', '${jsonPath}']) { const i = new Image(); i.src = '${target}' + path; document.body.appendChild(i); }
</script></body></html>`;
  const seenHeaders = [];
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const p2 = server.address().port;
  try {
    for (const origin of [`http://localhost:${p2}/`, `http://127.0.0.1:${p2}/`]) {
      const { context, page } = await openPage();
      page.on('response', async (r) => {
        if (new URL(r.url()).port === String(program.port)) seenHeaders.push(await r.allHeaders());
      });
      await page.goto(origin);
      await sleep(1500);  // proves that the page's WebSocket never opens: it would within this
      assert.equal(await page.evaluate(() => window.socketOpened), false, `${origin}: the WebSocket opened`);
      assert.equal(await value(4217), '1', `${origin}: 4217 changed`);
      assert.equal(await value(4588), slider, `${origin}: 4588 changed`);
      await context.close();
    }
  } finally {
    server.close();
  }
  for (const headers of seenHeaders) assert.equal(headers['access-control-allow-origin'], undefined);
  // The same requests from Node, without Origin, do change them.
  await get(program.port, updatePath);
  assert.equal(await value(4217), '0');
  await get(program.port, jsonPath);
  assert.equal(await value(4588), other);
  await json(program.port, { 4217: { new_value: '1' }, 4588: { new_value: slider } });
});

test('a change in one session shows in another, reaches the settings file, and survives a restart the page names', async () => {
  await json(program.port, { 4217: { new_value: '1' }, 4588: { new_value: '64' } });
  const a = await openPage();
  const b = await openPage();
  await a.page.goto(`${program.base}/stream`);
  await b.page.goto(`${program.base}/stream`);
  const boxA = item(a.page, 4217).locator('input');
  const boxB = item(b.page, 4217).locator('input');
  assert.ok(await waitFor(async () => boxB.isChecked()), 'row 0 shows on in B');
  // Switching a row that sends off asks first.
  a.page.on('dialog', (d) => d.accept());
  await boxA.click();
  assert.ok(await waitFor(async () => (await value(4217)) === '0'), 'the click did not reach 4217');
  assert.ok(await waitFor(async () => !(await boxB.isChecked())), 'B still shows row 0 on');

  const range = item(a.page, 4588).locator('input[type=range]');
  assert.ok(await waitFor(async () => (await range.inputValue()) === '64'), 'slider 4588 shows 64');
  await range.focus();
  for (let i = 0; i < 4; i++) await a.page.keyboard.press('ArrowLeft');
  // The keys choose; Enter applies.
  await a.page.keyboard.press('Enter');
  assert.ok(await waitFor(async () => (await value(4588)) === '60'), `4588 reads ${await value(4588)}`);
  const number = item(a.page, 4588).locator('.tz-number');
  await number.fill('70');
  await number.press('Enter');
  assert.ok(await waitFor(async () => (await value(4588)) === '70'), `4588 reads ${await value(4588)}`);
  await b.context.close();

  assert.equal(await program.terminate(), 0, 'the program did not end with 0 on SIGTERM');
  const saved = program.settingsText();
  assert.ok(saved.includes('Velkor Tessarel Enabled 0=0'), saved);
  assert.ok(saved.includes('Velkor Tessarel Redundancy packet delay=70'), saved);

  // Started again on the same port: the page says so and takes a new session by itself.
  const oldSession = await a.page.evaluate(() => window.GUI_INDEX);
  const trips = await a.page.evaluate(() => window.TessarelUpdater.roundTrips);
  const stoppedAt = Math.floor(Date.now() / 1000) * 1000;
  await program.restart();
  const overlay = a.page.locator('#tz-overlay');
  const text = a.page.locator('#tz-overlay-text');
  const said = /^The encoder started again at (\d\d):(\d\d):(\d\d)\. The page took a new session\.$/;
  assert.ok(await waitFor(async () => said.test(await text.textContent())), `the page says "${await text.textContent()}"`);
  const [, h, m, sec] = said.exec(await text.textContent()).map(Number);
  const shown = new Date(stoppedAt);
  shown.setHours(h, m, sec);
  assert.ok(shown.getTime() >= stoppedAt && shown.getTime() <= Date.now(), `${await text.textContent()}`);
  const renew = a.page.locator('#tz-renew');
  assert.equal(await renew.textContent(), 'OK');
  assert.equal(await a.page.evaluate(() => document.activeElement && document.activeElement.id), 'tz-renew',
    'the notice does not take the focus to its button');
  await a.page.waitForFunction((n) => window.TessarelUpdater.roundTrips > n + 2, trips);
  assert.notEqual(await a.page.evaluate(() => window.GUI_INDEX), oldSession, 'the session was not renewed');
  await a.page.screenshot({ path: artifact('started-again.png') });
  await renew.click();
  assert.ok(await waitFor(async () => !(await overlay.isVisible())), 'the overlay stays');
  assert.ok(await waitFor(async () => !(await item(a.page, 4217).locator('input').isChecked())));
  assert.ok(await item(a.page, 4217).isHidden(), 'row 0 is off and beyond the count, yet shows');
  assert.ok(await waitFor(async () => (await item(a.page, 4588).locator('input[type=range]').inputValue()) === '70',
    3000));
  await a.context.close();
});
