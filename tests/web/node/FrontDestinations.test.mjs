// SPDX-License-Identifier: GPL-3.0-or-later
// The destination rows of "/stream" in headless Chromium against the whole
// program (tests/web/harness.mjs), with a UDP socket of the test as the
// destination: what "+" and "-" say, the question before a row that is on goes,
// the program's line for every removal (the remote-control API's too), and a
// row switched on before its host is typed. Also the icon of the pages outside
// the front end.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { json, udpDestination } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

let program;
let browser;
let udp;
let udpPort;
let datagrams = 0;

before(async () => {
  // The destination first, on a port the kernel chooses.
  udp = await udpDestination(() => { datagrams++; });
  udpPort = udp.address().port;
  ({ program, browser } = await startProgramAndBrowser([],
    { seed: ['--destination', 'on', '--host', '127.0.0.1', '--port', String(udpPort)] }));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  if (udp) udp.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const result = await check();
    if (result || Date.now() > end) return result;
    await sleep(100);
  }
}

// Whether datagrams keep arriving: more within `ms` than before.
async function sending(ms = 5000) {
  const from = datagrams;
  return waitFor(() => datagrams > from, ms);
}

// Whether they stopped: a second with none, within `ms`.
async function silent(ms = 10000) {
  return waitFor(async () => {
    const from = datagrams;
    await sleep(1000);
    return datagrams === from;
  }, ms);
}

const item = (page, id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"]`);
const button = (page, name) => page.getByRole('button', { name, exact: true });

async function openStream() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${program.base}/stream`);
  // The last "+" is named so once the program's first reply has shown the rows.
  await button(page, 'Add a destination').waitFor({ timeout: 10000 });
  return { context, page, errors };
}
const removals = () => program.output().split('\n').filter((l) => / removed$/.test(l.trimEnd()));

test('"+" and "-" carry their meaning in their names and tooltips', async () => {
  const { context, page, errors } = await openStream();
  // One row: its "+" inserts above it, the next row's "+" adds.
  assert.equal(await button(page, 'Insert a destination above destination 1').count(), 1);
  assert.equal(await button(page, 'Remove destination 1').count(), 1);
  assert.equal(await button(page, 'Add a destination').getAttribute('title'), 'Add a destination');
  assert.equal(await button(page, 'Remove destination 1').getAttribute('title'), 'Remove destination 1');

  await button(page, 'Add a destination').click();
  await button(page, 'Insert a destination above destination 2').waitFor({ timeout: 5000 });
  assert.equal(await button(page, 'Remove destination 2').count(), 1);
  assert.equal(await button(page, 'Add a destination').count(), 1);
  assert.ok(await item(page, 4218).isVisible(), 'row 2 is not shown');
  await page.screenshot({ path: artifact('stream-rows.png') });

  // The empty row goes without a question: it is off.
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.message()); d.accept(); });
  await button(page, 'Remove destination 2').click();
  await waitFor(async () => !(await item(page, 4218).isVisible()), 5000);
  assert.deepEqual(asked, []);
  assert.ok(await sending(), 'destination 1 stopped');
  assert.deepEqual(errors, []);
  await context.close();
});

test('"-" on a row that is on asks first, naming host and port: cancel keeps it, OK removes it', async () => {
  await waitFor(() => removals().length >= 1, 10000);
  const before = removals().length;
  const { context, page, errors } = await openStream();
  assert.ok(await sending(), 'nothing arrives at the start');

  const asked = [];
  let answer = false;
  page.on('dialog', (d) => {
    asked.push({ type: d.type(), message: d.message() });
    return answer ? d.accept() : d.dismiss();
  });
  await button(page, 'Remove destination 1').click();
  await waitFor(() => asked.length === 1, 5000);
  assert.equal(asked.length, 1, 'no question before removing a row that is on');
  assert.equal(asked[0].type, 'confirm');
  assert.ok(asked[0].message.includes(`127.0.0.1:${udpPort}`), asked[0].message);
  assert.ok(asked[0].message.includes('Destination 1'), asked[0].message);
  await sleep(1500);  // proves that "Cancel" removes nothing: a removal would show within this
  assert.ok(await item(page, 4217).isVisible(), 'the row went after "Cancel"');
  assert.ok(await sending(), 'the stream stopped after "Cancel"');
  assert.equal(removals().length, before);

  answer = true;
  await button(page, 'Remove destination 1').click();
  await waitFor(() => asked.length === 2, 5000);
  assert.equal(asked.length, 2);
  assert.ok(await silent(), 'datagrams still arrive after "OK"');
  const lines = await waitFor(() => (removals().length > before ? removals() : null), 10000);
  assert.ok(lines, 'no removal line from the program');
  assert.ok(lines[lines.length - 1].endsWith(`Destination 1 (127.0.0.1:${udpPort}) removed`), lines.join('\n'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a new row switched on waits for its host without a message, then sends to it', async () => {
  // A destination of its own, whatever the rows before hold.
  let received = 0;
  const second = await udpDestination(() => { received++; });
  try {
    const { context, page, errors } = await openStream();
    const shown = await page.evaluate(() => Array.from({ length: 100 }, (_, n) => n).filter((n) => {
      const node = document.querySelector(`#tz-page [data-widget="${4217 + n}"][data-view="0"]`);
      return node && !node.hidden;
    }).length);
    const bell = page.locator('.tz-errors .tz-count').first();
    const messagesBefore = await bell.textContent();
    await button(page, 'Add a destination').click();
    const on = item(page, 4217 + shown).locator('input');
    await on.waitFor({ state: 'visible', timeout: 5000 });
    await on.click();
    // The host field gets the focus once the program has enabled it.
    const focused = await waitFor(() => page.evaluate((id) => document.activeElement ===
      document.querySelector(`#tz-page [data-widget="${id}"][data-view="0"] input`), 4317 + shown), 5000);
    assert.ok(focused, 'the focus did not move to the host field');
    await sleep(3000);  // proves that no message comes for the empty host: one would within this
    assert.equal(await bell.textContent(), messagesBefore, 'a message was posted for the empty host');
    assert.equal(await page.locator('.tz-toast').count(), 0);
    assert.ok(!program.output().includes('Failed getting address info'), 'the empty host was looked up');
    assert.ok(!program.output().includes('Adding :'), 'the empty host went to the sender');

    const port = item(page, 4417 + shown).locator('input');
    await port.fill(String(second.address().port));
    await port.press('Enter');
    const host = item(page, 4317 + shown).locator('input');
    await host.fill('127.0.0.1');
    await host.press('Enter');
    assert.ok(await waitFor(() => received > 0, 10000), 'nothing arrives once the host is there');
    assert.deepEqual(errors, []);
    await context.close();

    // A removal by the remote-control API is logged the same way.
    const line = `Destination ${shown + 1} (127.0.0.1:${second.address().port}) removed`;
    await json(program.port, { [11915 + shown]: { new_value: '1' } });
    assert.ok(await waitFor(() => removals().some((l) => l.endsWith(line)), 10000), `no "${line}"`);
  } finally {
    second.close();
  }
});

test('the log pages and the frames interface show the icon without asking for /favicon.ico', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const missing = [];
  page.on('response', (r) => { if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`); });
  const icons = [];
  page.on('request', (r) => { if (/favicon|logo\.svg/.test(r.url())) icons.push(new URL(r.url()).pathname); });
  for (const path of ['/log/', '/st']) {
    await page.goto(`${program.base}${path}`);
    await waitFor(() => icons.length > 0, 5000);
    assert.deepEqual(icons, ['/images/logo.svg'], path);
    icons.length = 0;
  }
  assert.deepEqual(missing, []);
  await context.close();
});
