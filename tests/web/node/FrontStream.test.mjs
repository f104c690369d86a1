// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program through the browser: every change is made in Chromium on
// "/stream", and the stream is counted by the receiver tool on two ports
// (tests/web/harness.mjs). Then the settings file, a restart without a
// browser, and the program's output.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startReceiver } from '../harness.mjs';
import { startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const KEY = '3f1c0a9be47d52816e0f3a5c7b9d2e41';
const DATA_RATE = 192000 / 2040;  // datagrams a second at 192 kHz
let program;
let browser;
let p0;
let p1;
let r0;
let r1;

before(async () => {
  r0 = await startReceiver(KEY);
  r1 = await startReceiver(KEY);
  p0 = r0.port;
  p1 = r1.port;
  ({ program, browser } = await startProgramAndBrowser([], {
    key: KEY,
    seed: ['--format', '3', '--bitrate', '320', '--k', '8', '--m', '2', '--protection', 'on', '--destination', 'on',
      '--host', '127.0.0.1', '--port', String(p0)],
  }));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  for (const r of [r0, r1]) if (r) await r.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The mean of the next `seconds` lines of a receiver.
async function mean(receiver, seconds) {
  const from = receiver.counts().length;
  for (let i = 0; i < 100 * (seconds + 3) && receiver.counts().length < from + seconds; i++) await sleep(10);
  const lines = receiver.counts().slice(from, from + seconds);
  assert.equal(lines.length, seconds, `the receiver printed no counts:\n${receiver.text()}`);
  const sum = (k) => lines.reduce((a, l) => a + l[k], 0) / lines.length;
  return { data: sum('data'), redundancy: sum('redundancy'), failed: lines.reduce((a, l) => a + l.failed, 0) };
}

// Waits up to `ms` for a 3 s mean that `ok` accepts; returns the last mean.
async function settles(receiver, ok, ms) {
  const end = Date.now() + ms;
  let last;
  do {
    last = await mean(receiver, 3);
    if (ok(last)) return last;
  } while (Date.now() < end);
  return last;
}

const near = (value, target, share = 0.1) => Math.abs(value - target) <= share * target;
// The stream flows: about the real rate, with room for a machine that lags
// and catches up; shares of redundancy are counted against the data seen.
const flows = (x) => near(x.data, DATA_RATE, 0.5);

test('settings changed in the browser reach the stream, the settings file and the next start', async () => {
  // 1. Data and redundancy (2 per 8) on P0, nothing on P1.
  const quarter = (x) => flows(x) && near(x.redundancy, x.data / 4);
  let m = await settles(r0, quarter, 20000);
  assert.ok(quarter(m), `P0 at the start: ${JSON.stringify(m)}`);
  assert.equal(m.failed, 0);
  assert.equal((await mean(r1, 1)).data, 0);

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${program.base}/stream`);
  const item = (id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"]`);
  await page.waitForSelector('#tz-page [data-widget="4589"] .tz-number');
  // The page is live once its first update round trip is back.
  const live = () => page.evaluate(() => window.TessarelUpdater.roundTrips > 0);
  for (const end = Date.now() + 20000; !(await live()) && Date.now() < end;) await sleep(50);
  assert.ok(await live(), 'no update round trip of the page');

  // 2. Four redundancy datagrams to a group of eight.
  const overhead = item(4589).locator('.tz-number');
  await overhead.fill('4');
  await overhead.press('Enter');
  const half = (x) => flows(x) && near(x.redundancy, x.data / 2);
  m = await settles(r0, half, 20000);
  assert.ok(half(m), `P0 after overhead 4: ${JSON.stringify(m)}`);
  assert.equal(m.failed, 0);

  // 3. Row 1 added, switched on and pointed at P1.
  await item(11816).locator('button').click();
  await item(4218).locator('input').waitFor({ state: 'visible', timeout: 3000 });
  await item(4218).locator('input').click();
  const ip = item(4318).locator('input');
  await ip.waitFor({ state: 'visible' });
  await page.waitForFunction(() => !document.querySelector('[data-widget="4318"] input').disabled, null, { timeout: 3000 });
  await ip.fill('127.0.0.1');
  await ip.press('Enter');
  const port = item(4418).locator('input');
  await port.fill(String(p1));
  await port.press('Enter');
  m = await settles(r1, flows, 20000);
  assert.ok(flows(m), `P1 after row 1: ${JSON.stringify(m)}`);
  assert.equal(m.failed, 0);

  // 4. Row 0 off (the question before it answered OK): P0 falls silent, P1 goes on.
  page.once('dialog', (d) => d.accept());
  await item(4217).locator('input').click();
  const silent = Date.now() + 15000;
  let quiet = 0;
  while (quiet < 2 && Date.now() < silent + 2000) quiet = (await mean(r0, 1)).data === 0 ? quiet + 1 : 0;
  assert.equal(quiet, 2, 'P0 still counts data after row 0 went off');
  assert.ok(flows(await settles(r1, flows, 20000)), 'P1 stopped');
  assert.deepEqual(errors, []);
  await context.close();

  // 5. The shutdown keeps every change.
  assert.equal(await program.terminate(15000), 0, 'no exit 0 within 15 s of SIGTERM');
  const saved = program.settingsText();
  for (const line of ['Velkor Tessarel Redundancy packet overhead=4', 'Velkor Tessarel Enabled 0=0',
    'Velkor Tessarel Enabled 1=1', 'Velkor Tessarel IP 1=127.0.0.1', `Velkor Tessarel Port 1=${p1}`]) {
    assert.ok(saved.includes(line), `settings file lacks "${line}"`);
  }

  // 6. Started again without a browser: P1 alone, with the new overhead.
  await program.restart();
  m = await settles(r1, half, 20000);
  assert.ok(half(m), `P1 after the restart: ${JSON.stringify(m)}`);
  assert.equal((await mean(r0, 2)).data, 0, 'P0 counts data after the restart');

  // 7. No overflow on the way, and the key shows nowhere. An input overflow
  // must be one the JACK server had: on a busy machine its dummy driver can
  // miss a period, which is the server's loss, not the program's.
  const output = program.output();
  for (const text of ['Buffer too full', 'Input buffer full', 'Audio callback watchdog timeout']) {
    assert.ok(!output.includes(text), `the program printed "${text}"`);
  }
  if (output.includes('Soundcard input overflow detected')) {
    assert.ok(program.serverOutput().includes('XRun'), 'an input overflow that the JACK server did not report');
  }
  assert.ok(!output.toLowerCase().includes(KEY), 'the key is on standard output');
  assert.ok(!program.logText().toLowerCase().includes(KEY), 'the key is in the log');
});
