// SPDX-License-Identifier: GPL-3.0-or-later
// What the operator can read and reach, in headless Chromium against the whole
// program (tests/web/harness.mjs), in a network namespace of its own (see CMake):
// the on-air text beside a toast at 1024, 1280 and 390 px while the JACK server is
// gone, and one toast for a repeated alarm; the on-air text, the rows' fields and
// the skip link by the keyboard; a row's states as it starts, sends and fails, and
// what the live regions said of it; the peak at full scale, the log pages' way
// back and the refusal page's advice.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { json, jsonValue, recorded, recordRow, startProgram, udpDestination, waitFor } from '../harness.mjs';
import { artifact, openItemsPage, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const WIDTHS = [1024, 1280, 390];
let browser;
let sink;
let program;

before(async () => {
  sink = await udpDestination();
  // Tones at 0.91: the composite peaks at 0.9956, -0.04 dBFS.
  ({ program, browser } = await startProgramAndBrowser([], { seed: ['--destination', 'on', '--host', '127.0.0.1',
    '--port', String(sink.address().port)], feeder: ['--left-level', '0.91', '--right-level', '0.91'] }));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  sink?.close();
});

const openPage = (base, path, viewport) => openItemsPage(browser, `${base}${path}`, viewport);

const bar = (page) => page.locator('#tz-onair-stream').textContent();
const item = (page, id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"]`);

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
      await v.page.screenshot({ path: artifact(`reach-${v.width}-one-of-two.png`) });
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
      await v.page.screenshot({ path: artifact(`reach-${v.width}-silent.png`) });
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
      await v.page.screenshot({ path: artifact(`reach-${v.width}-jack-loss.png`) });
      assert.deepEqual(v.errors, []);
    }
  } finally {
    for (const v of views) await v.context.close();
    await lost.stop();
  }
});


test('a row added and switched on says "Starting" until it sends or fails, and is heard only then; its reason ' +
  'stays after "Clear all"', async () => {
  const second = await udpDestination();
  const { context, page, errors } = await openPage(program.base, '/stream', { width: 1280, height: 800 });
  try {
    assert.ok(await waitFor(async () => /^On air to 1 destination \u00b7/.test(await bar(page)), 20000), await bar(page));
    await recordRow(page, 1);
    // Added by the page's "+" and switched on, its port and host typed, as an operator does.
    await page.getByRole('button', { name: 'Add a destination', exact: true }).click();
    await item(page, 4218).locator('input').click();
    const port = item(page, 4418).locator('input');
    await port.fill(String(second.address().port));
    await port.press('Enter');
    const host = item(page, 4318).locator('input');
    await host.fill('127.0.0.1');
    await host.press('Enter');
    assert.ok(await waitFor(async () => /^On air to 2 destinations \u00b7/.test(await bar(page)), 20000), await bar(page));
    let seen = await recorded(page);
    // Nothing said of a row before its first datagram, then that it sends.
    assert.deepEqual(seen.states.filter((t) => t !== ''), ['Starting', 'Sending'], JSON.stringify(seen));
    assert.ok(!seen.said.some((t) => /destination 2|nothing sent/.test(t)), JSON.stringify(seen.said));
    assert.ok(seen.said.some((t) => /^On air to 2 destinations \u00b7/.test(t)), JSON.stringify(seen.said));

    // Moved to a host that does not resolve: starting, then its reason, which is said.
    await recordRow(page, 1);
    await json(program.port, { 4318: { new_value: 'studio-b.invalid' } });
    const unresolved = /^Not sending: studio-b\.invalid:\d+ does not resolve \(.+\)$/;
    const state = page.locator('#tz-page .tz-row').nth(1).locator('.tz-row-state');
    assert.ok(await waitFor(async () => unresolved.test(await state.textContent()), 20000), await state.textContent());
    // What went to the old host is not the new one's: it starts, then fails.
    seen = await recorded(page);
    assert.match(seen.states.join('\n'), /^Sending\n(Starting\n)?Not sending: [^\n]+$/, JSON.stringify(seen));
    assert.ok(unresolved.test(seen.states[seen.states.length - 1]), JSON.stringify(seen));
    assert.ok(seen.said.some((t) => /^On air to 1 of 2 destinations \u00b7 destination 2: studio-b\.invalid:\d+ does not resolve/
      .test(t)), JSON.stringify(seen.said));
    assert.ok(!seen.said.some((t) => /nothing sent|starting/.test(t)), JSON.stringify(seen.said));
    const reason = await state.textContent();
    await page.screenshot({ path: artifact('reach-row-unresolved.png') });

    // "Clear all" empties the list; the row keeps its own reason.
    await page.locator('.tz-bell').click();
    await page.getByRole('button', { name: 'Clear all' }).click();
    assert.ok(await waitFor(async () => Object.keys((await json(program.port, { 11086: {} }))[11086] || {}).length === 0,
      5000), 'the list was not cleared');
    await page.keyboard.press('Escape');
    // Three of the bar's reads later.
    await page.waitForFunction((n) => window.TessarelUpdater.roundTrips >= n,
      (await page.evaluate(() => window.TessarelUpdater.roundTrips)) + 6, { timeout: 10000 });
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(await state.textContent(), reason);
    assert.match(await bar(page), /^On air to 1 of 2 destinations \u00b7 destination 2: studio-b\.invalid:\d+ does not resolve/);
    await page.screenshot({ path: artifact('reach-row-after-clear.png') });
    assert.deepEqual(errors, []);
  } finally {
    // Back to the one row.
    await json(program.port, { 4218: { new_value: '0' } });
    await json(program.port, { 11916: { new_value: '1' } });
    await context.close();
    second.close();
  }
});

// What has the focus: its tag, its name and where it lies.
const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  const item = e && e.closest('[data-widget]');
  return { tag: e ? e.tagName : '', id: e ? e.id : '', name: e ? e.getAttribute('aria-label') || e.textContent : '',
    widget: item ? Number(item.getAttribute('data-widget')) : null, help: !!(e && e.classList.contains('tz-info')) };
});

test('the keyboard: Tab reaches the on-air text, Enter or Space shows it whole and Escape cuts it again; ' +
  'the skip link leads from the menu to the rows; Tab from a row\'s IP field reaches its port field', async () => {
  const { context, page, errors } = await openPage(program.base, '/stream', { width: 1024, height: 768 });
  try {
    assert.ok(await waitFor(async () => /^On air to 1 destination \u00b7/.test(await bar(page)), 20000), await bar(page));
    // From the last page of the menu: the skip link, then the on-air text.
    await page.locator('#tz-menu a').last().focus();
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).name, 'Skip to the destinations');
    await page.screenshot({ path: artifact('reach-skip-link.png') });
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).id, 'tz-onair-stream');
    const stream = page.locator('#tz-onair-stream');
    const whole = () => stream.evaluate((e) => e.scrollWidth <= e.clientWidth &&
      e.scrollHeight <= e.clientHeight + 1);
    // The long text of a row not sending, to be cut at this width.
    await json(program.port, { 11816: {} });
    await json(program.port, { 4218: { new_value: '1' } });
    await json(program.port, { 4418: { new_value: '24002' } });
    await json(program.port, { 4318: { new_value: 'studio-b.invalid' } });
    assert.ok(await waitFor(async () => /does not resolve/.test(await bar(page)), 20000), await bar(page));
    assert.equal(await whole(), false, 'the text is not cut to begin with');
    for (const key of ['Enter', ' ']) {
      await page.keyboard.press(key);
      assert.equal(await stream.getAttribute('aria-expanded'), 'true', `${JSON.stringify(key)} did not open it`);
      assert.ok(await whole(), `${JSON.stringify(key)}: still cut`);
      if (key === 'Enter') await page.screenshot({ path: artifact('reach-1024-onair-whole.png') });
      await page.keyboard.press('Escape');
      assert.equal(await stream.getAttribute('aria-expanded'), 'false', 'Escape did not close it');
      assert.equal(await whole(), false, 'Escape left it whole');
      assert.equal((await focused(page)).id, 'tz-onair-stream', 'the focus left the text');
    }

    // The skip link's Enter: the first control of the rows.
    await page.locator('#tz-menu a').last().focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal((await focused(page)).widget, 4217, JSON.stringify(await focused(page)));
    // From row 1's IP field, Tab goes to its port field: what is typed goes there.
    const ip = item(page, 4317).locator('input');
    await ip.focus();
    await page.keyboard.press('Tab');
    const next = await focused(page);
    assert.equal(next.widget, 4417, JSON.stringify(next));
    assert.equal(next.help, false);
    const port = item(page, 4417).locator('input');
    const stored = await port.inputValue();
    // Tab selects the field's text: what is typed takes its place.
    await page.keyboard.type('9');
    assert.equal(await port.inputValue(), '9');
    await page.keyboard.press('Escape');
    assert.equal(await port.inputValue(), stored, 'Escape did not take the typing back');
    // Outside the rows each field comes before its help button: Tab from the keyframe
    // interval's number field reaches its help, Enter opens it.
    await item(page, 4169).locator('input.tz-number').focus();
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).name, 'Help: Keyframe interval');
    await page.screenshot({ path: artifact('reach-1024-rows.png'), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await json(program.port, { 4218: { new_value: '0' } });
    await json(program.port, { 11916: { new_value: '1' } });
    await context.close();
  }
});

test('a peak just below full scale reads "0.0 dBFS", unsigned; the log pages lead back to the pages', async () => {
  const { context, page, errors } = await openPage(program.base, '/stream', { width: 1280, height: 800 });
  try {
    // 20 log10(0.9956) = -0.038 dB: 0.0 to one decimal, which has no sign.
    const input = page.locator('#tz-onair-input');
    assert.ok(await waitFor(async () => /^Input peak \u2212?0\.0 dBFS$/.test(await input.textContent()), 20000),
      await input.textContent());
    assert.equal(await input.textContent(), 'Input peak 0.0 dBFS');
    // The bar's "Log", and from the list and from a log file back to the pages.
    await page.locator('#tz-log').click();
    await page.waitForURL(`${program.base}/log/`);
    await page.screenshot({ path: artifact('reach-log-list.png') });
    const file = page.locator('a[href^="tessarel"]').first();
    await file.click();
    await page.waitForURL(/\/log\/tessarel/);
    await page.getByRole('link', { name: 'Back to the pages' }).click();
    await page.waitForSelector('#tz-page .tz-item');
    assert.equal(new URL(page.url()).pathname, '/');
    await page.goto(`${program.base}/log/`);
    await page.getByRole('link', { name: 'Back to the pages' }).click();
    await page.waitForSelector('#tz-menu a');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the refusal page names where the allow-list is set, for curl from a loopback address it refuses', () => {
  // 127.0.0.1 is the only entry: 127.0.0.3 is refused.
  const page = execFileSync('curl', ['-s', '--max-time', '10', '--interface', '127.0.0.3', `${program.base}/`],
    { encoding: 'utf8' });
  assert.match(page, /<H1>Access denied\.<\/H1>/);
  assert.ok(page.includes('The list is the setting "Whitelist" (4121), group "Web interface" on the page ' +
    '<TT>/st</TT>, set from a machine the list admits; or, with the program stopped, ' +
    '<TT>seed-settings --set 4121="127.0.0.1 127.0.0.3"</TT> with the entries the list holds already.'), page);
  assert.ok(page.includes('<b>Your IP address is: 127.0.0.3</b>'), page);
});
