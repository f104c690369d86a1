// SPDX-License-Identifier: GPL-3.0-or-later
// Where things lie on the screen, in headless Chromium against the whole program
// (tests/web/harness.mjs), in a network namespace of its own (see CMake): the top
// bar and the message panel at widths from 360 to 2560 px with a long fault text,
// the toasts beside the page's controls while the JACK server is gone, and a
// slider moved by the keys.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { json, jsonValue, startProgram, udpDestination, waitFor } from '../harness.mjs';
import { artifact, openItemsPage, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const WIDTHS = [360, 390, 800, 1000, 1024, 1280, 1440, 1600, 1920, 2560];
let program;
let browser;
let sink;

before(async () => {
  sink = await udpDestination();
  ({ program, browser } = await startProgramAndBrowser([],
    { seed: ['--destination', 'on', '--host', '127.0.0.1', '--port', String(sink.address().port)] }));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  sink?.close();
});

async function openPage(base, path, viewport) {
  const opened = await openItemsPage(browser, `${base}${path}`, viewport);
  await opened.page.waitForFunction(() => document.getElementById('tz-onair-stream').textContent !== '', null,
    { timeout: 10000 });
  return opened;
}

const bar = (page) => page.locator('#tz-onair-stream').textContent();

// The bar's height, the boxes of the page menu's links and where the page's title lies.
const frame = (page) => page.evaluate(() => {
  const box = (e) => {
    const r = e.getBoundingClientRect();
    return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
  };
  return { header: Math.round(document.querySelector('.tz-nav').getBoundingClientRect().height),
    menu: [...document.querySelectorAll('#tz-menu a')].map(box),
    title: box(document.querySelector('.tz-page-title')),
    // Nothing wider than the screen: the bar's row never runs off it.
    fits: document.documentElement.scrollWidth <= window.innerWidth };
});

// Boxes that overlap by more than a pixel.
const overlap = (a, b) => a.x + 1 < b.x + b.width && b.x + 1 < a.x + a.width && a.y + 1 < b.y + b.height &&
  b.y + 1 < a.y + a.height;

test('with a long fault text the bar keeps its height and its menu, and the message panel opens on the screen ' +
  'at every width', async () => {
  const { context, page, errors } = await openPage(program.base, '/stream', { width: 1280, height: 800 });
  assert.ok(await waitFor(async () => /^On air to 1 destination \u00b7/.test(await bar(page)), 20000), await bar(page));
  const calm = {};
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    calm[width] = await frame(page);
    assert.ok(calm[width].fits, `${width} px: the page is wider than the screen`);
    // One row of links, whatever the width.
    assert.equal(new Set(calm[width].menu.map((m) => m[1])).size, 1, `${width} px: menu ${JSON.stringify(calm[width].menu)}`);
  }
  // A second row whose host does not resolve (no name server answers in this namespace):
  // the bar names it with the lookup's reason.
  await json(program.port, { 11816: {} });
  await json(program.port, { 4218: { new_value: '1' } });
  await json(program.port, { 4418: { new_value: '8854' } });
  await json(program.port, { 4318: { new_value: '127.0.0.256' } });
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.ok(await waitFor(async () => /^On air to 1 of 2 destinations \u00b7 destination 2: 127\.0\.0\.256:8854 does not resolve/
    .test(await bar(page)), 20000), await bar(page));
  const whole = await bar(page);
  for (const width of WIDTHS) {
    const viewport = { width, height: 800 };
    await page.setViewportSize(viewport);
    assert.deepEqual(await frame(page), calm[width], `${width} px: the fault moved the bar, its menu or the page`);
    await page.locator('.tz-bell').click();
    const panel = await page.locator('.tz-error-panel').boundingBox();
    assert.ok(panel.x >= 0 && panel.x + panel.width <= width && panel.y >= 0 && panel.y + panel.height <= 800,
      `${width} px: the panel at ${JSON.stringify(panel)}`);
    // Every control of the panel on the screen.
    const controls = await page.locator('.tz-error-panel button').evaluateAll((all) => all.map((b) => {
      const r = b.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, text: b.textContent || b.title };
    }));
    assert.ok(controls.length >= 1 && controls.every((c) => c.x >= 0 && c.x + c.width <= width && c.y >= 0 &&
      c.y + c.height <= 800), `${width} px: ${JSON.stringify(controls)}`);
    assert.ok(controls.some((c) => c.text === 'Clear all'));
    if (width === 1280) await page.screenshot({ path: artifact('layout-1280-fault-messages.png') });
    await page.keyboard.press('Escape');
    // Cut to its row; a click shows the whole text over the page, the bar's height kept.
    const stream = page.locator('#tz-onair-stream');
    await stream.click();
    const shown = await stream.evaluate((e) => {
      const r = e.getBoundingClientRect();
      // Shown whole: neither cut at its side nor squeezed under the next line.
      const next = document.getElementById('tz-onair-input').getBoundingClientRect();
      return { cut: e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight + 1 ||
        (next.height > 0 && next.top < r.bottom - 1), right: r.right, bottom: r.bottom };
    });
    assert.ok(!shown.cut && shown.right <= width, `${width} px: the whole text is not shown: ${JSON.stringify(shown)}`);
    assert.equal((await frame(page)).header, calm[width].header, `${width} px: the whole text grew the bar`);
    if ([390, 800, 1024, 1280].includes(width)) {
      await page.screenshot({ path: artifact(`layout-${width}-fault-whole.png`) });
    }
    await stream.click();
  }
  assert.equal(await bar(page), whole);
  // The fault gone: all as it was.
  await json(program.port, { 11916: {} });
  assert.ok(await waitFor(async () => /^On air to 1 destination \u00b7/.test(await bar(page)), 20000), await bar(page));
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 800 });
    assert.deepEqual(await frame(page), calm[width], `${width} px after the fault`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('while the JACK server is gone the toasts lie over no control and no open list; a repeat brings none',
  async () => {
    // A program of its own: its JACK server goes for good.
    const lost = await startProgram();
    const views = [];
    try {
      for (const [tag, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
        views.push({ tag, viewport, ...(await openPage(lost.base, '/stream', viewport)) });
      }
      await lost.stopServer();
      const seen = views.map(() => new Set());
      const watchdog = 'Audio callback watchdog timeout';
      const end = Date.now() + 30000;
      let listed = [];
      // Every 200 ms until the watchdog has counted five and a second message came.
      for (let done = false; !done && Date.now() < end;) {
        for (const [i, v] of views.entries()) {
          const state = await v.page.evaluate(() => {
            const box = (e) => {
              const r = e.getBoundingClientRect();
              return { x: r.x, y: r.y, width: r.width, height: r.height };
            };
            const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
            const toasts = [...document.querySelectorAll('.tz-toast')].map((t) => ({ text: t.textContent, ...box(t) }));
            const controls = [...document.querySelectorAll('input, button, select, a')]
              .filter((c) => visible(c) && !c.closest('.tz-toast'))
              .map((c) => ({ name: c.getAttribute('aria-label') || c.textContent || c.title || c.tagName, ...box(c) }));
            const panel = document.querySelector('.tz-error-panel');
            return { toasts, controls, panel: panel.hidden ? null : box(panel) };
          });
          for (const t of state.toasts) {
            seen[i].add(t.text);
            const under = state.controls.filter((c) => overlap(t, c));
            assert.deepEqual(under.map((c) => c.name), [], `${v.tag}: the toast "${t.text}" lies over controls`);
            if (state.panel) assert.ok(!overlap(t, state.panel), `${v.tag}: the toast "${t.text}" lies over the list`);
            assert.ok(t.x >= 0 && t.x + t.width <= v.viewport.width && t.y >= 0, `${v.tag}: toast off screen`);
          }
          assert.ok(state.toasts.length <= 1, `${v.tag}: ${state.toasts.length} toasts`);
          // On the phone the list is opened at the first toast: the toast goes, and no other comes while it is open.
          if (state.panel) assert.deepEqual(state.toasts, [], `${v.tag}: a toast with the list open`);
          if (v.tag === 'phone' && state.toasts.length && !state.panel) {
            await v.page.screenshot({ path: artifact('layout-phone-jack-loss-toast.png') });
            await v.page.locator('.tz-bell').click();
          }
        }
        listed = Object.values((await json(lost.port, { 11086: {} }))[11086] || {});
        const dog = listed.find((e) => e.text.includes(watchdog));
        done = dog && dog.count >= 5 && listed.some((e) => e.text.includes('Failed to open soundcard after'));
        // A poll, not a wait for an event: the toasts are looked at while they come and go.
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      for (const [i, v] of views.entries()) {
        const texts = [...seen[i]];
        // The watchdog repeats every second: told once, named or counted, never again while
        // its toast is up; no toast counts more messages than the list holds.
        assert.ok(texts.filter((t) => t.includes(watchdog)).length <= 1, `${v.tag}: ${JSON.stringify(texts)}`);
        const counted = texts.map((t) => Number((/\+(\d+) more in the list$/.exec(t) || [0, 0])[1]));
        assert.ok(counted.every((n) => n + 1 <= listed.length), `${v.tag}: ${JSON.stringify(texts)} of ${listed.length}`);
        assert.ok(texts.length >= 1, `${v.tag}: no toast`);
        await v.page.screenshot({ path: artifact(`layout-${v.tag}-jack-loss-end.png`) });
        assert.deepEqual(v.errors, []);
      }
    } finally {
      for (const v of views) await v.context.close();
      await lost.stop();
    }
  });

test('a slider moved by the keys says, in its field, its text and to a screen reader, what Enter applies',
  async () => {
    await json(program.port, { 4169: { new_value: '5.0' } });
    const { context, page, errors } = await openPage(program.base, '/stream', { width: 1280, height: 800 });
    const keyframe = page.locator('#tz-page [data-widget="4169"][data-view="0"]');
    const range = keyframe.locator('input[type=range]');
    assert.ok(await waitFor(async () => (await keyframe.locator('.tz-number').inputValue()) === '5.0', 5000));
    await range.focus();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    // 0.5 to 5 s in steps of 0.1 s: two steps down from 5.0.
    const said = async () => ({ field: await keyframe.locator('.tz-number').inputValue(),
      text: await keyframe.locator('.tz-value').textContent(), aria: await range.getAttribute('aria-valuetext') });
    assert.deepEqual(await said(), { field: '4.8', text: '4.8 sec', aria: '4.8 sec' });
    // The program's replies meanwhile do not take it back.
    await page.waitForFunction((n) => window.TessarelUpdater.roundTrips >= n,
      (await page.evaluate(() => window.TessarelUpdater.roundTrips)) + 2, { timeout: 10000 });
    assert.deepEqual(await said(), { field: '4.8', text: '4.8 sec', aria: '4.8 sec' });
    await page.keyboard.press('Enter');
    assert.ok(await waitFor(async () => Number(await jsonValue(program.port, 4169)) === 4.8, 5000),
      `4169 reads ${await jsonValue(program.port, 4169)}`);
    assert.deepEqual(await said(), { field: '4.8', text: '4.8 sec', aria: '4.8 sec' });
    // Escape after a move shows the stored value again.
    await page.keyboard.press('ArrowRight');
    assert.equal((await said()).aria, '4.9 sec');
    await page.keyboard.press('Escape');
    assert.deepEqual(await said(), { field: '4.8', text: '4.8 sec', aria: '4.8 sec' });
    assert.deepEqual(errors, []);
    await context.close();
  });
