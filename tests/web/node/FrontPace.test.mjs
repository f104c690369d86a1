// SPDX-License-Identifier: GPL-3.0-or-later
// What an open page costs, counted from the WebSocket frames of headless
// Chromium against the whole program with the JACK demo input: the settings
// page's pace and bytes, the displays page's requests and its display
// updates, and a hidden tab that stops asking and refreshes when shown.
// Rates over a few seconds, with margins for a busy machine.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { json, sleep, waitFor } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';
import { core } from './clientCore.mjs';

const DISPLAY_KINDS = new Set([core.KIND.WAVE, core.KIND.MPX]);
let program;
let browser;

before(async () => {
  ({ program, browser } = await startProgramAndBrowser());
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
});

// A page of its own session whose WebSocket frames are kept with their time.
async function openPage(path) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const frames = { sent: [], received: [], errors: [] };
  page.on('pageerror', (e) => frames.errors.push(e.message));
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => frames.sent.push({ at: Date.now(), text: String(f.payload) }));
    ws.on('framereceived', (f) => {
      const bytes = typeof f.payload === 'string' ? Buffer.from(f.payload, 'latin1') : f.payload;
      frames.received.push({ at: Date.now(), bytes });
    });
  });
  await page.goto(`${program.base}${path}`);
  await page.waitForSelector('#tz-page .tz-item');
  assert.ok(await waitFor(() => frames.received.length >= 3, 5000), `${path}: no replies`);
  return { context, page, frames };
}

// Frames, bytes and display updates a second each way over `seconds`.
async function rates(frames, seconds) {
  const from = Date.now();
  await sleep(seconds * 1000);
  const to = Date.now();
  const span = (to - from) / 1000;
  const within = (list) => list.filter((f) => f.at >= from && f.at < to);
  const sent = within(frames.sent);
  const received = within(frames.received);
  const displays = received.filter((f) => f.bytes.length > 2 &&
    core.decodeReply(f.bytes.subarray(2)).some((r) => DISPLAY_KINDS.has(r.kind))).length;
  return {
    requests: sent.length / span,
    sentBytes: sent.reduce((n, f) => n + Buffer.byteLength(f.text), 0) / span,
    receivedBytes: received.reduce((n, f) => n + f.bytes.length, 0) / span,
    displays: displays / span,
    sent,
  };
}

const describe = (r) => `${r.requests.toFixed(1)} requests/s, ${r.sentBytes.toFixed(0)} B/s sent, ` +
  `${r.receivedBytes.toFixed(0)} B/s received, ${r.displays.toFixed(1)} display updates/s`;

// The page as the browser sees a tab put behind another, and back.
const setHidden = (page, hidden) => page.evaluate((h) => {
  Object.defineProperty(document, 'hidden', { value: h, configurable: true });
  Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

test('/stream asks a few times a second for the views on screen, under 4 KiB/s both ways; a change goes at once', async (t) => {
  const { context, page, frames } = await openPage('/stream');
  await sleep(1000);  // the page's first second of loading is not the pace measured
  const r = await rates(frames, 4);
  t.diagnostic(describe(r));
  assert.ok(r.requests >= 1 && r.requests <= 8, `${r.requests.toFixed(1)} requests a second`);
  assert.ok(r.sentBytes + r.receivedBytes < 4096,
    `${r.sentBytes.toFixed(0)} B/s sent, ${r.receivedBytes.toFixed(0)} B/s received`);
  // The hidden destination rows (ids 4217..4316 of rows 2..99, seeded with one row) stay out.
  const named = new Set(r.sent.flatMap((f) => f.text.split('/').slice(2).map((e) => Number(e.split(',')[0]))));
  for (let n = 10; n < 100; n++) assert.ok(!named.has(4417 + n) && !named.has(4653 + n), `row ${n} asked for`);
  await page.screenshot({ path: artifact('pace-stream.png') });
  // A typed value goes out with the keystroke that commits it, not at the next poll.
  const request = await page.evaluate(async () => {
    const updater = window.TessarelUpdater;
    while (updater.pending !== null) await new Promise((r) => setTimeout(r, 1));
    const number = document.querySelector('[data-widget="4588"] .tz-number');
    number.value = '65';
    number.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    return updater.pending;
  });
  // The change may carry the forced flag, which asks for the stored value to compare.
  assert.ok(request !== null && /\/4588,0,0,0,[01],2,54,53\//.test(request), `at once: ${request}`);
  assert.deepEqual(frames.errors, []);
  await context.close();
});

test('/soundcards sends under 4 KiB/s and its displays keep arriving, about 10 a second', async (t) => {
  const { context, page, frames } = await openPage('/soundcards');
  await page.waitForSelector('#tz-page canvas');
  await sleep(1000);  // the page's first second of loading is not the pace measured
  const r = await rates(frames, 4);
  t.diagnostic(describe(r));
  assert.ok(r.sentBytes < 4096, `${r.sentBytes.toFixed(0)} B/s sent`);
  assert.ok(r.displays >= 4, `${r.displays.toFixed(1)} display updates a second`);
  assert.ok(r.requests <= 14, `${r.requests.toFixed(1)} requests a second`);
  await page.screenshot({ path: artifact('pace-soundcards.png') });
  // The last scope lies below the window: not asked until it scrolls into sight, then forced.
  const asks = (text) => text.split('/').slice(2, -1).map((e) => e.split(',').map(Number)).filter((e) => e[0] === 10390);
  assert.ok(await page.locator('[data-widget="10390"] canvas').evaluate((c) => c.getBoundingClientRect().top > innerHeight));
  assert.deepEqual(r.sent.flatMap((f) => asks(f.text)), [], 'a display out of sight is asked for');
  const count = frames.sent.length;
  await page.locator('[data-widget="10390"] canvas').scrollIntoViewIfNeeded();
  assert.ok(await waitFor(() => frames.sent.slice(count).some((f) => asks(f.text).length > 0), 2000),
    'the scope scrolled into sight is not asked for');
  const first = frames.sent.slice(count).find((f) => asks(f.text).length > 0);
  assert.equal(asks(first.text)[0][4], 1, `not forced: ${first.text}`);
  assert.deepEqual(frames.errors, []);
  await context.close();
});

test('a hidden tab stops asking; shown again, it asks for every display forced at once', async (t) => {
  const { context, page, frames } = await openPage('/soundcards');
  await page.waitForSelector('#tz-page canvas');
  await sleep(500);  // the page runs a while at its pace before it is hidden
  await setHidden(page, true);
  // The request on its way at the switch may still be answered: the span starts once it is.
  assert.ok(await waitFor(() => page.evaluate(() => window.TessarelUpdater.pending === null), 5000),
    'a request stayed unanswered');
  const hidden = await rates(frames, 4);
  t.diagnostic(`hidden: ${describe(hidden)}`);
  assert.ok(hidden.requests <= 1, `${hidden.requests.toFixed(2)} requests a second while hidden`);
  const count = frames.sent.length;
  await setHidden(page, false);
  assert.ok(await waitFor(() => frames.sent.length > count, 2000), 'no request once shown');
  const entries = frames.sent[count].text.split('/').slice(2, -1).map((e) => e.split(',').map(Number));
  const displays = entries.filter((e) => [10251, 10252, 10389, 10390].includes(e[0]));
  assert.ok(displays.length >= 1, `no display in ${frames.sent[count].text}`);
  assert.ok(entries.every((e) => e[4] === 1), `not forced: ${frames.sent[count].text}`);
  assert.ok(await waitFor(() => frames.received.length > 0 &&
    frames.received.at(-1).at > frames.sent[count].at, 3000), 'no reply once shown');
  assert.equal(await page.locator('#tz-overlay').isVisible(), false, 'the overlay shows after the tab came back');
  assert.deepEqual(frames.errors, []);
  await context.close();
});

test('destination rows that another client adds show on an open page', async () => {
  const { context, page, frames } = await openPage('/stream');
  const shown = () => page.evaluate(() => [...document.querySelectorAll('#tz-page .tz-row')].filter((r) => !r.hidden)
    .length);
  // No destination: row 0 shows its "+" alone.
  assert.ok(await waitFor(async () => (await shown()) === 1, 5000), `${await shown()} rows shown`);
  await json(program.port, { 11815: {} });
  assert.ok(await waitFor(async () => (await shown()) === 2, 5000), `after "+": ${await shown()} rows shown`);
  // Row 20 switched on: rows 0-20 and the "+" of row 21.
  await json(program.port, { 4237: { new_value: '1' } });
  assert.ok(await waitFor(async () => (await shown()) === 22, 10000), `after row 20 on: ${await shown()} rows shown`);
  await page.screenshot({ path: artifact('pace-stream-rows.png'), fullPage: true });
  assert.deepEqual(frames.errors, []);
  await context.close();
});
