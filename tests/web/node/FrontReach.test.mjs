// SPDX-License-Identifier: GPL-3.0-or-later
// What the operator can read and reach, in headless Chromium against the whole
// program (tests/web/harness.mjs), in a network namespace of its own (see CMake):
// the on-air text beside a toast at 1024, 1280 and 390 px while the JACK server is
// gone, and one toast for a repeated alarm; the on-air text by the keyboard.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, json, startProgram, udpDestination, waitFor } from '../harness.mjs';

const artifacts = join(process.env.TEST_ARTIFACTS || join(process.cwd(), 'test-artifacts'), 'web');
const WIDTHS = [1024, 1280, 390];
let browser;
let sink;

before(async () => {
  sink = await udpDestination();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  sink?.close();
});

async function openPage(base, path, viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  await page.goto(`${base}${path}`);
  await page.waitForSelector('#tz-page .tz-item');
  return { context, page, errors };
}

const bar = (page) => page.locator('#tz-onair-stream').textContent();

// A second row, switched on, to a host that does not resolve (no name server answers here).
async function addUnresolvedRow(port) {
  // The "+" pressed, then its switch: a row's fields take values only while it is on.
  await json(port, { 11816: {} });
  await json(port, { 4218: { new_value: '1' } });
  await json(port, { 4418: { new_value: '24002' } });
  await json(port, { 4318: { new_value: 'studio-b.invalid' } });
}

// What the bar and the toast show: whether the on-air text's first words are in sight
// (before the point where it is cut), and the toast's box and text.
const barView = (page) => page.evaluate(() => {
  const stream = document.getElementById('tz-onair-stream');
  const text = stream.textContent;
  const first = /^(On air to \d+(?: of \d+)?|Off air:)/.exec(text);
  const box = stream.getBoundingClientRect();
  let wordsShown = false;
  if (first && stream.firstChild) {
    const range = document.createRange();
    range.setStart(stream.firstChild, 0);
    range.setEnd(stream.firstChild, first[0].length);
    // Room for the ellipsis after them where the text is cut.
    const probe = document.createElement('span');
    probe.textContent = '\u2026';
    stream.appendChild(probe);
    const ellipsis = probe.getBoundingClientRect().width;
    probe.remove();
    const cut = stream.scrollWidth > stream.clientWidth;
    wordsShown = range.getBoundingClientRect().right + (cut ? ellipsis : 0) <= box.right + 0.5 &&
      box.right <= window.innerWidth;
  }
  const toast = document.querySelector('.tz-toast');
  const t = toast && toast.getBoundingClientRect();
  return { text, wordsShown, width: Math.round(box.width), toast: toast ? { text: toast.innerText,
    x: t.x, y: t.y, right: t.right, bottom: t.bottom, width: Math.round(t.width) } : null,
  stream: { x: box.x, y: box.y, right: box.right, bottom: box.bottom },
  fits: document.documentElement.scrollWidth <= window.innerWidth };
});

// Each page looked at four times a second for `ms`: what its bar showed, by page.
async function look(views, ms) {
  const samples = views.map(() => []);
  for (const end = Date.now() + ms; Date.now() < end;) {
    for (const [i, v] of views.entries()) samples[i].push(await barView(v.page));
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  return samples;
}

// Every look: the first words in sight, nothing wider than the screen, the toast on it and beside the text.
function checkLooks(v, samples, phase) {
  for (const s of samples) {
    const at = `${v.width} px, ${phase}`;
    assert.ok(s.wordsShown, `${at}: the first words of "${s.text}" are cut away: ${JSON.stringify(s)}`);
    assert.ok(s.fits, `${at}: wider than the screen`);
    if (!s.toast) continue;
    assert.ok(s.toast.x >= 0 && s.toast.right <= v.width, `${at}: toast off the screen: ${JSON.stringify(s)}`);
    const apart = s.toast.x >= s.stream.right - 1 || s.toast.bottom <= s.stream.y + 1 ||
      s.toast.y >= s.stream.bottom - 1 || s.toast.right <= s.stream.x + 1;
    assert.ok(apart, `${at}: the toast lies over the on-air text: ${JSON.stringify(s)}`);
  }
  const withToast = samples.filter((s) => s.toast);
  console.log(`${v.width} px, ${phase}: ${withToast.length} of ${samples.length} looks with a toast; last ` +
    JSON.stringify(withToast.slice(-1)[0] || samples.slice(-1)[0]));
}

test('at 1024, 1280 and 390 px the on-air text keeps its first words beside the toast, with a row that does not ' +
  'resolve, a silent input and the JACK server gone; the outage\'s alarms keep one toast', async () => {
  const lost = await startProgram([],
    { seed: ['--destination', 'on', '--host', '127.0.0.1', '--port', String(sink.address().port)] });
  const views = [];
  try {
    for (const width of WIDTHS) {
      const v = await openPage(lost.base, '/stream', { width, height: 800 });
      // Every toast the page adds, with the time it came.
      await v.page.evaluate(() => {
        window.toastsAdded = [];
        new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => {
          if (n.classList && n.classList.contains('tz-toast')) window.toastsAdded.push(n.textContent);
        }))).observe(document.getElementById('tz-toasts'), { childList: true });
      });
      views.push({ width, ...v });
    }
    await addUnresolvedRow(lost.port);
    for (const v of views) {
      assert.ok(await waitFor(async () => /^On air to 1 of 2 destinations \u00b7 destination 2: /.test(await bar(v.page)),
        20000), `${v.width} px: ${await bar(v.page)}`);
    }
    // The lookup's failure is a toast.
    let samples = await look(views, 3000);
    for (const [i, v] of views.entries()) {
      checkLooks(v, samples[i], 'a row not resolving');
      assert.ok(samples[i].some((s) => s.toast), `${v.width} px: no toast for the failed lookup`);
      await v.page.screenshot({ path: join(artifacts, `reach-${v.width}-one-of-two.png`) });
    }
    // A silent input: the input's figure grows long beside the on-air text.
    await lost.stopFeeder();
    for (const v of views) {
      assert.ok(await waitFor(async () => /^Input silent since/.test(await v.page.locator('#tz-onair-input').textContent()),
        30000), `${v.width} px: never silent`);
    }
    samples = await look(views, 2000);
    for (const [i, v] of views.entries()) {
      checkLooks(v, samples[i], 'a silent input');
      await v.page.screenshot({ path: join(artifacts, `reach-${v.width}-silent.png`) });
    }
    await lost.stopServer();
    for (const v of views) {
      assert.ok(await waitFor(async () => /^Off air: no input since/.test(await bar(v.page)), 20000),
        `${v.width} px: ${await bar(v.page)}`);
      v.from = await v.page.evaluate(() => window.toastsAdded.length);
    }
    samples = await look(views, 10000);
    const listed = Object.values((await json(lost.port, { 11086: {} }))[11086] || {});
    for (const [i, v] of views.entries()) {
      checkLooks(v, samples[i], 'the JACK server gone');
      const added = (await v.page.evaluate(() => window.toastsAdded)).slice(v.from);
      console.log(`${v.width} px: ${added.length} toasts in 10 s for ${listed.length} messages: ${JSON.stringify(added)}`);
      // The outage's messages go to the toast that is up: one toast, and one more at most
      // once it has gone after its six seconds.
      assert.ok(added.length <= 2, `${v.width} px: ${added.length} toasts in 10 s: ${JSON.stringify(added)}`);
      await v.page.screenshot({ path: join(artifacts, `reach-${v.width}-jack-loss.png`) });
      assert.deepEqual(v.errors, []);
    }
  } finally {
    for (const v of views) await v.context.close();
    await lost.stop();
  }
});
