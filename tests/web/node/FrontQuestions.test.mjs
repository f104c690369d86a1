// SPDX-License-Identifier: GPL-3.0-or-later
// Questions that leave nothing behind and costs the operator is shown, in
// headless Chromium against the whole program (tests/web/harness.mjs): a
// cancelled "Password to hash" sends nothing that a later press could act on;
// error correction shows what it sends and asks before it floods the link; a
// send queue that refuses datagrams is a critical entry in the list and a loss
// in the top bar. What leaves is counted on UDP sockets of the test.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { json, jsonValue, openRecordedPage, shootQuestion as shootHarnessQuestion, sleep, startReceiver,
  udpDestination, waitFor } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const KEY = '5a4b3c2d1e0f98877665544332211009';
let program;
let browser;
let receiver;

before(async () => {
  receiver = await startReceiver(KEY);
  ({ program, browser } = await startProgramAndBrowser([], {
    key: KEY,
    seed: ['--format', '3', '--bitrate', '320', '--k', '64', '--m', '4', '--protection', 'on', '--destination', 'on',
      '--host', '127.0.0.1', '--port', String(receiver.port)],
  }));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  await receiver?.stop();
});

const value = (id) => jsonValue(program.port, id);
const item = (page, id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"]`);

const openPage = () => openRecordedPage(browser, { width: 1280, height: 900 });

async function roundTrips(page, count) {
  const start = await page.evaluate(() => window.TessarelUpdater.roundTrips);
  await page.waitForFunction((n) => window.TessarelUpdater.roundTrips >= n, start + count, { timeout: 10000 });
}

const shootQuestion = (page, name, question) => shootHarnessQuestion(page, artifact(`questions-${name}.png`),
  question);

// The receiver's next whole seconds: the sum of their counts.
async function receiverSeconds(seconds) {
  const from = receiver.counts().length;
  assert.ok(await waitFor(() => receiver.counts().length >= from + seconds, (seconds + 10) * 1000),
    `the receiver printed no counts:\n${receiver.text()}`);
  return receiver.counts().slice(from, from + seconds).reduce((a, l) => ({ data: a.data + l.data,
    failed: a.failed + l.failed }), { data: 0, failed: 0 });
}

test('a cancelled "Password to hash" leaves nothing behind: a later bare press is refused, the old key decodes', async () => {
  assert.equal(await value(5350), KEY);
  assert.ok(await waitFor(async () => (await receiverSeconds(1)).data > 0), 'the stream does not reach the receiver');
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/security`);
  const password = item(page, 11284).locator('input');
  await password.waitFor();
  await roundTrips(page, 2);
  await password.fill('a password never confirmed');
  await password.press('Tab');
  // Whatever leaving the field sends has gone meanwhile.
  await roundTrips(page, 3);
  seen.answer = false;
  await item(page, 11285).getByRole('button', { name: 'Password to hash', exact: true }).click({ timeout: 3000 });
  assert.deepEqual(seen.dialogs, ['Replace the active stream key? Receivers without the new key stop decoding.']);
  await roundTrips(page, 3);
  // No request of the page carried the typed password: its field's entry never held a value.
  const typedEntries = seen.sent.filter((m) => /\/11284,0,\d+,\d+,[01],/.test(m));
  assert.deepEqual(typedEntries, [], 'the password left the page without a confirmed press');

  // A bare press through the remote-control API: nothing is held, so nothing is derived.
  const reply = await json(program.port, { 11285: {} });
  assert.equal(reply[11285].enabled, '0', `"Password to hash" offered with no password: ${JSON.stringify(reply)}`);
  // The same on "/st", whose field shows empty.
  const legacy = await context.newPage();
  const legacySent = [];
  legacy.on('websocket', (ws) => ws.on('framesent', (f) => legacySent.push(String(f.payload))));
  await legacy.goto(`${program.base}/st`);
  const frame = (name) => legacy.frames().find((f) => f.name() === name);
  await waitFor(() => frame('left'));
  await frame('left').locator('a[href^="../left/11030?"]').click();
  await frame('left').locator('a[href^="../left/11792?"]').click();
  const legacyButton = () => frame('right').locator('.box-text-button', { hasText: 'Password to hash' });
  // A frame that navigates meanwhile throws; asked again.
  await waitFor(async () => (await frame('right')?.locator('#string_11284').count().catch(() => 0)) > 0, 10000);
  assert.equal(await frame('right').locator('#string_11284').inputValue(), '');
  await legacyButton().click();
  assert.ok(await waitFor(() => legacySent.some((m) => /\/11285,/.test(m)), 5000), 'no press went out from "/st"');
  // A derivation takes about half a second: this long without a new key shows none started.
  await sleep(2000);
  assert.equal(await value(5350), KEY, 'a bare press replaced the key with the cancelled password\'s');
  // Receivers with the old key go on decoding every datagram.
  const counted = await receiverSeconds(3);
  assert.ok(counted.data > 0 && counted.failed === 0, `with the old key: ${JSON.stringify(counted)}`);

  // The page's own press with an emptied field is refused with its reason.
  await password.fill('');
  await json(program.port, { 11284: { new_value: 'another client\'s password' } });
  const toHash = item(page, 11285).getByRole('button', { name: 'Password to hash', exact: true });
  assert.ok(await waitFor(async () => toHash.isEnabled(), 5000), 'the other client\'s password did not arrive');
  await toHash.click();
  assert.match(await item(page, 11284).locator('.tz-refusal').textContent(), /No key derived: the password is empty/);
  await json(program.port, { 11284: { new_value: '' } });
  assert.equal(await value(5350), KEY);
  assert.deepEqual(seen.errors, []);
  await context.close();
});

// What the test's socket receives in `seconds`: data and redundancy datagrams a
// second (the redundancy marker is the first bit after the format byte), and kbit/s.
async function countOn(socketStats, seconds) {
  const start = { ...socketStats };
  const began = Date.now();
  await sleep(seconds * 1000);  // a counting window, not a wait for an event
  const elapsed = (Date.now() - began) / 1000;
  return { data: (socketStats.data - start.data) / elapsed, redundancy: (socketStats.redundancy - start.redundancy) / elapsed,
    kbits: ((socketStats.bytes - start.bytes) * 8) / 1000 / elapsed };
}

test('error correction shows what it sends and asks before it floods the link; a full send queue is an alarm', async () => {
  // Plain datagrams, so that the test can tell data from redundancy.
  await json(program.port, { 5349: { new_value: '0' } });
  const stats = { data: 0, redundancy: 0, bytes: 0 };
  const sink = await udpDestination((message) => {
    if (message[1] & 0x80) stats.redundancy++;
    else stats.data++;
    stats.bytes += message.length;
  });
  sink.setRecvBufferSize(8 << 20);
  const { context, page, seen } = await openPage();
  try {
    await json(program.port, { 4218: { new_value: '1' }, 4318: { new_value: '127.0.0.1' },
      4418: { new_value: String(sink.address().port) } });
    await page.goto(`${program.base}/stream`);
    const cost = item(page, 4589).locator('.tz-cost');
    await cost.waitFor();
    // 320 kbit/s in version 4: 192000 / 2040 = 94.12 blocks a second, each a data datagram of
    // 425 bytes and a 10-byte header; per 64 of them 4 redundancy datagrams of 11 + 440 bytes:
    // 94.12 * 8 * (435 + 4 * 451 / 64) / 1000 = 348.75 kbit/s.
    assert.ok(await waitFor(async () => (await cost.textContent()) ===
      'Sends 349 kbit/s to each destination, stream and redundancy', 5000), await cost.textContent());
    assert.ok(await waitFor(() => stats.data > 0, 10000), 'nothing reaches the test\'s socket');
    // A machine that lags and catches up counts more or less in a window: the next one is counted.
    let plain;
    assert.ok(await waitFor(async () => {
      plain = await countOn(stats, 3);
      return Math.abs(plain.kbits - 348.75) < 35;
    }, 30000), `the socket counts ${JSON.stringify(plain)} for 349 kbit/s`);

    // 65 redundancy datagrams per 64 data datagrams: 94.12 * 8 * (435 + 65 * 451 / 64) / 1000
    // = 672.4 kbit/s, under twice today's and under the 745 kbit/s that "Limit rate below"
    // (ceil(320 * 129 / 64) + 100) lets through: no question.
    const k = item(page, 4588).locator('.tz-number');
    const m = item(page, 4589).locator('.tz-number');
    await m.fill('65');
    await m.press('Enter');
    assert.ok(await waitFor(async () => (await value(4589)) === '65', 5000), `m: ${await value(4589)}`);
    assert.deepEqual(seen.dialogs, []);
    assert.equal(await cost.textContent(), 'Sends 672 kbit/s to each destination, stream and redundancy');

    // A group of 1: 94.12 * 8 * (435 + 65 * 451) / 1000 = 22400 kbit/s; the limit lets
    // 320 * 66 + 100 = 21220 kbit/s through. The question names both; Cancel keeps 64.
    const question = 'Error correction 1 and 65 sends 22.4 Mbit/s to each destination, today 672 kbit/s. ' +
      '\u201cLimit rate below\u201d lets 21.2 Mbit/s through: the datagrams beyond it are lost. Change it?';
    await k.fill('1');
    assert.equal(await cost.textContent(), 'Sends 22.4 Mbit/s to each destination, stream and redundancy');
    seen.answer = false;
    await k.press('Enter');
    assert.deepEqual(seen.dialogs, [question]);
    await shootQuestion(page, 'error-correction', question);
    await roundTrips(page, 3);
    assert.equal(await value(4588), '64', 'Cancel sent the group size');
    assert.equal(await k.inputValue(), '64');
    assert.equal(await cost.textContent(), 'Sends 672 kbit/s to each destination, stream and redundancy');
    const kept = await countOn(stats, 2);
    assert.ok(kept.kbits < 2000, `after Cancel the socket counts ${JSON.stringify(kept)}`);

    // OK: the stream floods the link, up to what the limit lets through.
    seen.answer = true;
    await k.fill('1');
    await k.press('Enter');
    assert.equal(seen.dialogs.length, 2);
    assert.ok(await waitFor(async () => (await value(4588)) === '1', 5000), `k: ${await value(4588)}`);
    let flood;
    assert.ok(await waitFor(async () => {
      flood = await countOn(stats, 2);
      return flood.redundancy > 20 * flood.data;
    }, 20000), `k=1, m=65: ${JSON.stringify(flood)}`);
    // 94 data datagrams a second, up to 65 redundancy datagrams each, and never more
    // than the page said the values send.
    assert.ok(flood.data > 47 && flood.data < 141, JSON.stringify(flood));
    assert.ok(flood.redundancy <= 65 * 94.2 * 1.1, JSON.stringify(flood));
    assert.ok(flood.kbits > 5000 && flood.kbits < 22400 * 1.05, JSON.stringify(flood));

    // The queue refuses datagrams: one critical entry in the list, counted, and the bar says so.
    const refusal = 'rate limiter buffer full!';
    const entries = async () => Object.values((await json(program.port, { 11086: {} }))[11086] || {})
      .filter((e) => e.text.includes(refusal));
    assert.ok(await waitFor(async () => (await entries()).length === 1 && (await entries())[0].count >= 2, 20000),
      `list: ${JSON.stringify(await entries())}`);
    const [entry] = await entries();
    assert.equal(entry.severity, 'critical');
    assert.match(entry.text, /Could not put packet of \d+ bytes in buffer - rate limiter buffer full!$/);
    const bar = page.locator('#tz-onair-stream');
    assert.ok(await waitFor(async () => (await bar.textContent()) ===
      'On air to 2 destinations \u00b7 datagrams being lost: send queue full', 10000), await bar.textContent());
    await page.screenshot({ path: artifact('questions-loss-bar-desktop.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await roundTrips(page, 2);
    await page.screenshot({ path: artifact('questions-loss-bar-phone.png') });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.locator('.tz-bell').click();
    const listed = page.locator('.tz-error', { hasText: refusal });
    assert.equal(await listed.count(), 1);
    assert.equal(await listed.getAttribute('data-severity'), 'critical');
    await page.screenshot({ path: artifact('questions-loss-list.png') });
    await page.locator('.tz-bell').click();

    // Back to 64: nothing is refused any more, and the bar says so within seconds.
    await k.fill('64');
    await k.press('Enter');
    assert.ok(await waitFor(async () => (await value(4588)) === '64', 5000));
    assert.ok(await waitFor(async () => (await bar.textContent()) ===
      'On air to 2 destinations \u00b7 320 kbit/s \u00b7 unprotected', 10000), await bar.textContent());
    assert.ok(await waitFor(() => program.output().includes('rate limiter buffer full!'), 5000), 'no log line');
    assert.deepEqual(seen.errors, []);
  } finally {
    await json(program.port, { 4218: { new_value: '0' }, 4588: { new_value: '64' }, 4589: { new_value: '4' } });
    await context.close();
    sink.close();
  }
});
