// SPDX-License-Identifier: GPL-3.0-or-later
// What keeps receivers on air, in headless Chromium against the whole program
// (tests/web/harness.mjs) with UDP sockets of the test as destinations: fields
// that take the whole text as typed, the questions before a change that takes
// receivers off air (both answers), selects that apply on Enter, a new row that
// sends nowhere before host and port are in, the allow-list's check, the
// message list's merges (a long input loss too) and its newest entries, the
// key message, the top bar's on-air line and the message panel on a phone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { json, jsonValue, startProgram, statusFrom, udpDestination, waitFor } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

let program;
let browser;
let sink;
let sinkPort;
const FIRST_KEY = 'ffeeddccbbaa99887766554433221100';
const SECOND_KEY = '00112233445566778899aabbccddeeff';

before(async () => {
  sink = await udpDestination();
  sinkPort = sink.address().port;
  // Two loopback addresses admitted: a refused list must leave the second one in.
  // A stream key from the start, so that protection can be switched on.
  ({ program, browser } = await startProgramAndBrowser(['4121=127.0.0.1 127.0.0.2'],
    { seed: ['--destination', 'on', '--host', '127.0.0.1', '--port', String(sinkPort)], key: FIRST_KEY }));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  sink?.close();
});

const value = (id) => jsonValue(program.port, id);

async function openPage(path, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const seen = { errors: [], sent: [], asked: [] };
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  page.on('websocket', (ws) => ws.on('framesent', (f) => seen.sent.push(String(f.payload))));
  await page.goto(`${program.base}${path}`);
  await page.waitForSelector('#tz-page .tz-item');
  await roundTrips(page, 2);
  return { context, page, seen };
}

const item = (page, id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"]`);

// Round trips of the page's update client, counted from now.
async function roundTrips(page, count) {
  const start = await page.evaluate(() => window.TessarelUpdater.roundTrips);
  await page.waitForFunction((n) => window.TessarelUpdater.roundTrips >= n, start + count, { timeout: 10000 });
}

const logLines = (text) => program.output().split('\n').filter((l) => l.includes(text)).length;

// The texts of the message list as the page shows them.
async function messages(page) {
  return page.locator('.tz-error-list .tz-error').evaluateAll((items) => items.map((li) => ({
    text: li.querySelector('.tz-error-text').textContent,
    count: li.querySelector('.tz-error-count') ? li.querySelector('.tz-error-count').textContent : '',
  })));
}

test('a field takes the whole text as typed: a blank before a port, a key one digit too long', async () => {
  const other = await udpDestination();
  try {
    const { context, page, seen } = await openPage('/stream');
    const port = item(page, 4417).locator('input');
    // The row is on air: each move is asked first.
    page.on('dialog', (d) => {
      seen.asked.push(d.message());
      d.accept().catch(() => {});
    });
    await port.fill(` ${other.address().port}`);
    await port.press('Enter');
    assert.ok(await waitFor(async () => (await value(4417)) === String(other.address().port), 5000),
      `the program holds port ${await value(4417)}`);
    assert.equal(await port.inputValue(), String(other.address().port));
    await port.fill(String(sinkPort));
    await port.press('Enter');
    assert.ok(await waitFor(async () => (await value(4417)) === String(sinkPort), 5000));
    assert.equal(await value(4317), '127.0.0.1', 'a port entry changed the host');
    assert.equal(seen.asked.length, 2, JSON.stringify(seen.asked));
    await context.close();

    const security = await openPage('/security');
    const key = item(security.page, 11286).locator('input');
    const typed = '0123456789abcdef0123456789abcdef0';
    await key.fill(typed);
    await key.press('Enter');
    const note = item(security.page, 11286).locator('.tz-refusal');
    assert.ok(await waitFor(async () => (await note.textContent()).includes('32 hexadecimal digits'), 3000),
      `note "${await note.textContent()}"`);
    // The note quotes the whole text; the field shows the key that is kept (none was sent).
    assert.ok((await note.textContent()).includes(`\u201c${typed}\u201d`), 'the key was cut');
    assert.equal(await key.inputValue(), '', 'the refused key stays in the field');
    await roundTrips(security.page, 3);
    assert.ok(!security.seen.sent.some((m) => /\/11286,0,\d+,\d+,\d+,0,/.test(m)), 'a cut key was sent');
    assert.deepEqual([...seen.errors, ...security.seen.errors], []);
    await security.context.close();
  } finally {
    other.close();
  }
});

test('the allow-list refuses a typo with its reason and keeps the list in use', async () => {
  assert.equal(await statusFrom(program.port, '127.0.0.2'), 200,
    'the second loopback address is not admitted at the start');
  await json(program.port, { 4121: { new_value: '127.0.0.1 127.0.0.2/33' } });
  assert.equal(await value(4121), '127.0.0.1 127.0.0.2');
  assert.equal(await statusFrom(program.port, '127.0.0.2'), 200, 'the typo locked out the second address');
  const reason = '"127.0.0.2/33": the prefix length after "/" must be 0 to 32';
  assert.ok(await waitFor(() => logLines(reason) > 0, 5000), 'no log line names the fault');

  // The page shows the reason in its message list.
  const { context, page, seen } = await openPage('/stream');
  await page.locator('.tz-bell').click();
  assert.ok(await waitFor(async () => (await messages(page)).some((m) => m.text.includes(reason)), 5000),
    JSON.stringify(await messages(page)));
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('each change that takes receivers off air asks first: Cancel keeps it, OK makes it and logs it', async () => {
  const cases = [
    { name: 'row switched off', path: '/stream', id: 4217, question: `Destination 1 (127.0.0.1:${sinkPort}) is on air`,
      act: (page) => item(page, 4217).locator('input').click(), line: `Destination 1 (127.0.0.1:${sinkPort}) switched off`,
      // The top bar follows the row switched off on the page.
      check: async (page) => assert.ok(await waitFor(async () => (await page.locator('#tz-onair-stream').textContent())
        .startsWith('Off air'), 5000), await page.locator('#tz-onair-stream').textContent()),
      undo: { 4217: { new_value: '1' } } },
    { name: 'protection on', path: '/security', id: 5349, question: 'Receivers without the stream key stop decoding',
      act: (page) => item(page, 5349).locator('input').click(), line: 'Stream protection switched on' },
    { name: 'password to hash while protected', path: '/security', id: 5350,
      question: 'Receivers without the new key stop decoding', line: 'Stream key replaced',
      act: async (page) => {
        await item(page, 11284).locator('input').fill('a stream password');
        await item(page, 11284).locator('input').press('Enter');
        await item(page, 11285).locator('.tz-press').click();
      } },
    { name: 'activate hash while protected', path: '/security', id: 5350,
      question: 'Receivers without the new key stop decoding', line: 'Stream key replaced',
      act: async (page) => {
        await item(page, 11286).locator('input').fill(SECOND_KEY);
        await item(page, 11286).locator('input').press('Enter');
        await item(page, 11287).locator('.tz-press').click();
      },
      // The message of the first key goes: the one left names the key in use.
      check: async (page) => {
        await page.locator('.tz-bell').click();
        const keyMessages = async () => (await messages(page)).filter((m) => m.text.includes('New authentication key'));
        assert.ok(await waitFor(async () => {
          const found = await keyMessages();
          return found.length === 1 && found[0].text.includes(SECOND_KEY);
        }, 5000), JSON.stringify(await keyMessages()));
      } },
    { name: 'protection off', path: '/security', id: 5349, question: 'Receivers that expect the stream key stop decoding',
      act: (page) => item(page, 5349).locator('input').click(), line: 'Stream protection switched off' },
    { name: 'stream version', path: '/stream', id: 6637, question: 'Change the stream version to',
      act: async (page) => {
        const select = item(page, 6637).locator('select');
        const current = await select.inputValue();
        const values = await select.evaluate((s) => [...s.options].map((o) => o.value));
        await select.selectOption(values.find((v) => v !== current));
      },
      // The versions as the select names them: from the default to the first.
      line: 'Stream version changed from Version 4 to Version 1', restore: true },
  ];
  for (const c of cases) {
    const { context, page, seen } = await openPage(c.path);
    let answer = false;
    page.on('dialog', (d) => {
      seen.asked.push(d.message());
      return answer ? d.accept() : d.dismiss();
    });
    const before = await value(c.id);
    const lines = logLines(c.line);
    await c.act(page);
    assert.ok(await waitFor(() => seen.asked.length === 1, 5000), `${c.name}: no question`);
    assert.ok(seen.asked[0].includes(c.question), `${c.name}: "${seen.asked[0]}"`);
    await roundTrips(page, 3);
    assert.equal(await value(c.id), before, `${c.name}: changed after Cancel`);
    assert.equal(logLines(c.line), lines, `${c.name}: logged after Cancel`);

    answer = true;
    await c.act(page);
    assert.ok(await waitFor(() => seen.asked.length === 2, 5000), `${c.name}: no second question`);
    assert.ok(await waitFor(async () => (await value(c.id)) !== before, 20000), `${c.name}: not changed after OK`);
    assert.ok(await waitFor(() => logLines(c.line) === lines + 1, 5000), `${c.name}: no "${c.line}"`);
    if (c.check) await c.check(page);
    assert.deepEqual(seen.errors, [], c.name);
    await context.close();
    if (c.undo) await json(program.port, c.undo);
    if (c.restore) await json(program.port, { [c.id]: { new_value: before } });
  }
  assert.ok(![FIRST_KEY, SECOND_KEY].some((k) => program.output().includes(k)), 'a key reached the log');
});

test('arrow keys on a focused select or slider choose; Enter applies', async () => {
  const cases = [
    { name: 'bit rate', id: 6682, control: 'select', line: 'Bit rate changed from' },
    { name: 'stream version', id: 6637, control: 'select', line: 'Stream version changed from Version 4 to Version 2',
      question: 'Change the stream version to' },
    { name: 'error correction overhead', id: 4589, control: 'input[type="range"]' },
  ];
  for (const c of cases) {
    const { context, page, seen } = await openPage('/stream');
    page.on('dialog', (d) => {
      seen.asked.push(d.message());
      return d.accept();
    });
    // A change of the row's value: more than the five numbers of a plain request entry.
    const changes = () => seen.sent.filter((m) => new RegExp(`/${c.id},0,\\d+,\\d+,\\d+,\\d+`).test(m)).length;
    const control = item(page, c.id).locator(c.control);
    const before = await value(c.id);
    const lines = c.line ? logLines(c.line) : 0;
    const [at, last] = await control.evaluate((e) => (e.tagName === 'SELECT' ? [e.selectedIndex, e.options.length - 1]
      : [Number(e.value), Number(e.max)]));
    const key = at > 1 || at === last ? (c.control === 'select' ? 'ArrowUp' : 'ArrowLeft')
      : (c.control === 'select' ? 'ArrowDown' : 'ArrowRight');
    await control.focus();
    await page.keyboard.press(key);
    await page.keyboard.press(key);
    await roundTrips(page, 3);
    assert.equal(await value(c.id), before, `${c.name}: an arrow key changed the live value`);
    assert.equal(changes(), 0, `${c.name}: an arrow key sent a change`);
    assert.deepEqual(seen.asked, [], `${c.name}: asked before Enter`);
    await page.keyboard.press('Enter');
    assert.ok(await waitFor(async () => (await value(c.id)) !== before, 5000), `${c.name}: Enter did not apply`);
    assert.equal(changes(), 1, `${c.name}: not one change`);
    assert.equal(seen.asked.length, c.question ? 1 : 0, `${c.name}: ${JSON.stringify(seen.asked)}`);
    if (c.question) assert.ok(seen.asked[0].includes(c.question), `${c.name}: "${seen.asked[0]}"`);
    if (c.line) assert.ok(await waitFor(() => logLines(c.line) === lines + 1, 5000), `${c.name}: no "${c.line}"`);
    assert.deepEqual(seen.errors, [], c.name);
    await context.close();
    await json(program.port, { [c.id]: { new_value: before } });
  }
});

test('a new row sends nowhere until both its host and its port are in', async () => {
  let early = 0;
  let late = 0;
  const preset = await udpDestination(() => { early++; });
  const real = await udpDestination(() => { late++; });
  try {
    // Row 2, off, with the port its field shows before one is typed (a row's
    // port is written only while the row is on).
    await json(program.port, { 11816: {} });
    await json(program.port, { 4218: { new_value: '1' } });
    await json(program.port, { 4418: { new_value: String(preset.address().port) } });
    await json(program.port, { 4218: { new_value: '0' } });
    assert.equal(await value(4218), '0');
    assert.equal(await value(4418), String(preset.address().port));
    const { context, page, seen } = await openPage('/stream');
    const on = item(page, 4218).locator('input');
    await on.waitFor({ state: 'visible', timeout: 5000 });
    await on.click();
    const host = item(page, 4318).locator('input');
    await page.waitForFunction(() => document.activeElement ===
      document.querySelector('#tz-page [data-widget="4318"][data-view="0"] input'), null, { timeout: 5000 });
    await host.fill('127.0.0.1');
    await host.press('Tab');
    assert.match(await item(page, 4318).locator('.tz-refusal').textContent(), /port/);
    await roundTrips(page, 5);
    assert.equal(await value(4318), '', 'the host went out before the port');
    assert.equal(await host.inputValue(), '127.0.0.1', 'the held host left its field');
    const port = item(page, 4418).locator('input');
    await port.fill(String(real.address().port));
    await port.press('Enter');
    assert.ok(await waitFor(() => late > 0, 10000), 'nothing arrives once host and port are in');
    assert.equal(early, 0, 'datagrams went to the port shown before one was typed');
    assert.equal(await value(4318), '127.0.0.1');
    // The top bar counts the new row.
    assert.ok(await waitFor(async () => (await page.locator('#tz-onair-stream').textContent())
      .startsWith('On air to 2 destinations'), 5000), await page.locator('#tz-onair-stream').textContent());
    assert.deepEqual(seen.errors, []);
    await context.close();
    await json(program.port, { 11916: {} });
  } finally {
    preset.close();
    real.close();
  }
});

test('the top bar says what is on air and the input level; switching a row off, it follows', async () => {
  const { context, page, seen } = await openPage('/soundcards');
  const stream = page.locator('#tz-onair-stream');
  assert.ok(await waitFor(async () => /^On air to 1 destination \u00b7 \d+ kbit\/s \u00b7 (un)?protected$/
    .test(await stream.textContent()), 5000), await stream.textContent());
  assert.ok(await waitFor(async () => /^Input peak (\u2212?\d+\.\d|\u2212\u221e) dBFS$/
    .test(await page.locator('#tz-onair-input').textContent()), 5000), await page.locator('#tz-onair-input').textContent());
  // The input gain reads "0.0 dB": its unit after its value, not "dB 0.0".
  assert.match(await item(page, 542).locator('.tz-control').textContent(), /^[\u2212-]?\d+\.\d dB/);
  await json(program.port, { 4217: { new_value: '0' } });
  assert.ok(await waitFor(async () => (await stream.textContent()).startsWith('Off air'), 5000),
    await stream.textContent());
  await json(program.port, { 4217: { new_value: '1' } });
  assert.ok(await waitFor(async () => (await stream.textContent()).startsWith('On air to 1 destination'), 5000));
  assert.deepEqual(seen.errors, []);
  await context.close();
});

// Refused allow-list texts are messages the test can make at will: each names its entry.
const letters = (n) => String.fromCharCode(97 + Math.floor(n / 26)) + String.fromCharCode(97 + (n % 26));

test('messages: refused texts are one entry with its count, the newest of seventy shown', async () => {
  // From an empty list: the earlier tests' refusals are the same entry.
  await json(program.port, { 11086: { new_value: '-1' } });
  for (let i = 0; i < 12; i++) await json(program.port, { 4121: { new_value: `10.0.0.${300 + i}` } });
  const { context, page, seen } = await openPage('/stream');
  await page.locator('.tz-bell').click();
  const repeats = async () => (await messages(page)).filter((m) => m.text.includes('each field must be 0 to 255'));
  assert.ok(await waitFor(async () => {
    const found = await repeats();
    return found.length === 1 && found[0].count === '\u00d712';
  }, 5000), JSON.stringify(await repeats()));
  assert.ok((await repeats())[0].text.includes('"10.0.0.311"'), 'the entry does not show the latest');

  // The list closed, as the open one shows new messages itself, without toasts.
  await page.keyboard.press('Escape');
  // Seventy texts that differ in letters, as a client may send: still the one entry, the newest shown.
  for (let i = 0; i < 70; i++) await json(program.port, { 4121: { new_value: `x${letters(i)}` } });
  const newest = `"x${letters(69)}"`;
  assert.ok(await waitFor(async () => (await messages(page)).some((m) => m.text.includes(newest)), 5000),
    'the newest message is not listed');
  const refusals = (await messages(page)).filter((m) => m.text.includes('Whitelist not changed'));
  assert.deepEqual(refusals.map((m) => m.count), ['\u00d782'], JSON.stringify(refusals));
  assert.ok(!refusals[0].text.includes(`"x${letters(0)}"`), 'the entry does not show the latest');
  // The burst's toasts: the newest few, all on the screen, the bell left free.
  const toasts = await page.locator('.tz-toast').evaluateAll((all) => all.map((t) => {
    const box = t.getBoundingClientRect();
    return { text: t.textContent, slots: (t.getAttribute('data-slots') || '').split(' '), top: box.top,
      bottom: box.bottom, left: box.left, right: box.right };
  }));
  assert.ok(toasts.length >= 1 && toasts.length <= 3, `${toasts.length} toasts`);
  // One toast names the newest message and counts the others: it names this one or counts it.
  const refusalSlot = await page.locator('.tz-error', { hasText: 'Whitelist not changed' }).getAttribute('data-slot');
  assert.ok(toasts.some((t) => t.text.includes(newest) || t.slots.slice(0, -1).includes(refusalSlot)),
    `no toast tells of the newest: ${JSON.stringify(toasts)}`);
  const bell = await page.locator('.tz-bell').boundingBox();
  assert.ok(toasts.every((t) => t.top >= 0 && t.bottom <= 800 && (t.right <= bell.x || t.left >= bell.x + bell.width ||
    t.bottom <= bell.y || t.top >= bell.y + bell.height)), JSON.stringify(toasts));
  await page.screenshot({ path: artifact('onair-messages-desktop.png') });
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('a long input loss is one entry with its count, the latest seconds shown', async () => {
  // A program of its own: its JACK server goes, and with it the input, for good.
  const lost = await startProgram();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
    await page.goto(`${lost.base}/stream`);
    await page.waitForSelector('#tz-page .tz-item');
    await page.locator('.tz-bell').click();
    await lost.stopServer();
    // The watchdog reports the loss once a second from its sixth second on.
    const watchdog = 'Audio callback watchdog timeout. No data flow detected for ';
    const losses = async () => (await messages(page)).filter((m) => m.text.includes(watchdog));
    assert.ok(await waitFor(async () => {
      const found = await losses();
      return found.length === 1 && Number(found[0].count.slice(1)) >= 5;
    }, 30000), await losses().then((l) => `${l.length} entries, the last ${JSON.stringify(l.slice(-2))}`));
    const [entry] = await losses();
    const seconds = Number(entry.text.split(watchdog)[1].split(' ')[0]);
    assert.ok(seconds >= 9, `the entry shows ${seconds} s of ${entry.count}`);
    await page.screenshot({ path: artifact('onair-input-loss.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await lost.stop();
  }
});

test('on a phone the message panel opens within the screen; every page at both sizes', async () => {
  const phone = { width: 390, height: 844 };
  const { context, page, seen } = await openPage('/stream', phone);
  await page.locator('.tz-bell').click();
  const panel = await page.locator('.tz-error-panel').boundingBox();
  assert.ok(panel.x >= 0 && panel.x + panel.width <= phone.width, `panel from ${panel.x} to ${panel.x + panel.width}`);
  const clear = await page.getByRole('button', { name: 'Clear all' }).boundingBox();
  assert.ok(clear.x >= 0 && clear.x + clear.width <= phone.width && clear.y + clear.height <= phone.height,
    `"Clear all" at ${JSON.stringify(clear)}`);
  await page.screenshot({ path: artifact('onair-phone-messages.png') });
  assert.deepEqual(seen.errors, []);
  await context.close();

  for (const [tag, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', phone]]) {
    const shot = await browser.newContext({ viewport });
    const p = await shot.newPage();
    // Each page as it opens, then with the rarer settings shown ("Advanced", kept by the browser).
    for (const advanced of ['', '-advanced']) {
      for (const path of ['/stream', '/soundcards', '/security', '/gps']) {
        await p.goto(`${program.base}${path}`);
        await p.waitForSelector('#tz-page .tz-item');
        await p.waitForFunction(() => document.getElementById('tz-onair-stream').textContent !== '', null,
          { timeout: 10000 });
        if (advanced && !(await p.locator('#tz-advanced').isChecked())) await p.locator('#tz-advanced').check();
        await p.screenshot({ path: artifact(`onair-${tag}${advanced}${path.replace(/\//g, '_')}.png`),
          fullPage: true });
      }
    }
    await p.goto(`${program.base}/log/`);
    // The log page fits the phone: no page wider than the screen.
    assert.ok(await p.evaluate((w) => document.documentElement.scrollWidth <= w, viewport.width), `${tag}: /log/ too wide`);
    await p.screenshot({ path: artifact(`onair-${tag}_log.png`), fullPage: true });
    // A log file as the list's link opens it.
    await p.locator('a[href$=".log"]').first().click();
    await p.waitForLoadState('load');
    await p.screenshot({ path: artifact(`onair-${tag}_log_file.png`) });
    await shot.close();
  }
});
