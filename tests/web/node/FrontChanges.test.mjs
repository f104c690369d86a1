// SPDX-License-Identifier: GPL-3.0-or-later
// What an operator's changes do, in headless Chromium and through the
// remote-control API against the whole program (tests/web/harness.mjs): a key
// is made only from a password and shows at once, a refused hash gives way to
// the key "Activate hash" would use, no client locks itself out, a row on air
// asks before it moves, "Limit rate below" checks the figure it shows, and one
// request switches a row on with its host and port.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { get, json, jsonValue, openRecordedPage, sleep, statusFrom, udpDestination, waitFor } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

let program;
let browser;

before(async () => {
  ({ program, browser } = await startProgramAndBrowser(['4121=127.0.0.1 127.0.0.2']));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
});

const value = (id) => jsonValue(program.port, id);

// The remote-control API from another loopback address of this machine.
async function jsonFrom(localAddress, document) {
  const reply = await get(program.port, `/json-1/${encodeURIComponent(JSON.stringify(document))}`, localAddress);
  return JSON.parse(reply.body.toString('latin1'));
}

async function messages() {
  const reply = await json(program.port, { 11086: {} });
  return Object.values(reply[11086] || {}).map((m) => m.text);
}

const openPage = (viewport) => openRecordedPage(browser, viewport);

const item = (page, id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"]`);

async function roundTrips(page, count) {
  const start = await page.evaluate(() => window.TessarelUpdater.roundTrips);
  await page.waitForFunction((n) => window.TessarelUpdater.roundTrips >= n, start + count, { timeout: 10000 });
}

async function shoot(page, name) {
  for (const [tag, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
    await page.setViewportSize(viewport);
    await roundTrips(page, 2);
    await page.screenshot({ path: artifact(`changes-${tag}-${name}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

const KEY_A = '00112233445566778899aabbccddeeff';

test('a key is made only from a password, and the page shows it at once', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/security`);
  const password = item(page, 11284).locator('input');
  const toHash = item(page, 11285).getByRole('button', { name: 'Password to hash', exact: true });
  const protect = item(page, 5349).locator('input');
  await password.waitFor();
  assert.ok(await protect.isDisabled(), 'protection offered without a key');
  await password.fill('a stream password');
  await toHash.click({ timeout: 3000 });
  assert.ok(await waitFor(async () => /^[0-9a-f]{32}$/i.test(await value(5350)), 5000), 'no key after one click');
  // Nothing else is sent meanwhile: the page shows the key's consequences by itself.
  assert.ok(await waitFor(async () => await protect.isEnabled(), 5000),
    '"Password protect stream" stays greyed out after the key was made');
  assert.ok(await waitFor(async () => await toHash.isDisabled(), 5000),
    '"Password to hash" stays offered for the emptied password');
  await page.reload();
  await protect.waitFor();
  await roundTrips(page, 2);
  assert.ok(await protect.isEnabled(), '"Password protect stream" greyed out after a reload');
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('an empty password is refused with its reason, from the page and from the remote-control API', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/security`);
  const password = item(page, 11284).locator('input');
  const toHash = item(page, 11285).getByRole('button', { name: 'Password to hash', exact: true });
  await password.waitFor();
  const first = await value(5350);
  // A password the program holds (another client's) and an empty field: the press is refused
  // with its reason, as the page sends its own field's text with the press.
  await json(program.port, { 11284: { new_value: 'another client\'s password' } });
  assert.ok(await waitFor(async () => await toHash.isEnabled(), 5000), 'the held password did not enable the button');
  await toHash.click({ timeout: 3000 });
  const note = item(page, 11284).locator('.tz-refusal');
  assert.match(await note.textContent(), /No key derived: the password is empty/);
  await sleep(1500);  // a derivation takes about half a second
  assert.equal(await value(5350), first, 'a key was made from the password the field no longer shows');

  // The remote-control API: a password emptied and pressed in one request makes no key, and says why.
  await json(program.port, { 11284: { new_value: 'another password' } });
  await json(program.port, { 11284: { new_value: '' }, 11285: {} });
  await sleep(1500);  // proves that no key comes: a derivation takes about half a second
  assert.equal(await value(5350), first, 'a key was made from an empty password');
  assert.ok((await messages()).some((t) => t.includes('No key derived: the password is empty')),
    `no reason in the message list: ${JSON.stringify(await messages())}`);
  assert.deepEqual(seen.errors, []);
  await shoot(page, 'security');
  await context.close();
});

test('"New hash": a refused text gives way to the key "Activate hash" would activate', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/security`);
  const hash = item(page, 11286).locator('input');
  const activate = item(page, 11287).getByRole('button', { name: 'Activate hash', exact: true });
  await hash.waitFor();
  await hash.fill(KEY_A);
  await hash.press('Enter');
  assert.ok(await waitFor(async () => await activate.isEnabled(), 5000), 'the typed key did not arrive');
  const tooLong = `${KEY_A}0`;
  await hash.fill(tooLong);
  await hash.press('Enter');
  assert.match(await item(page, 11286).locator('.tz-refusal').textContent(), /refused: 32 hexadecimal digits/);
  assert.equal(await hash.inputValue(), KEY_A, 'the refused text stays while another key would be activated');
  await activate.click({ timeout: 3000 });
  assert.ok(await waitFor(async () => (await value(5350)) === KEY_A, 5000), 'the key shown was not activated');
  assert.ok(await waitFor(async () => (await hash.inputValue()) === '', 3000));
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('no client locks itself out through the allow-list', async () => {
  assert.equal(await statusFrom(program.port, '127.0.0.2'), 200);
  for (const list of ['', '127.0.0.1', '10.0.0.0/8']) {
    const reply = await jsonFrom('127.0.0.2', { 4121: { new_value: list } });
    assert.equal(reply.ERROR_VALUE_REFUSED, '4121', `"${list}" was taken: ${JSON.stringify(reply)}`);
    assert.equal(reply[4121].value, '127.0.0.1 127.0.0.2');
    assert.equal(await statusFrom(program.port, '127.0.0.2'), 200, `"${list}" locked out 127.0.0.2`);
  }
  const reason = 'the list does not admit 127.0.0.2, the address this change comes from';
  assert.ok((await messages()).some((t) => t.includes(reason)), 'no reason in the message list');
  assert.ok(await waitFor(() => program.output().includes(reason), 5000), 'no reason in the log');
  // A list that still admits the writer is taken; 127.0.0.1 is always admitted.
  const reply = await jsonFrom('127.0.0.2', { 4121: { new_value: '127.0.0.0/8' } });
  assert.equal(reply.ERROR_VALUE_REFUSED, undefined);
  assert.equal(await value(4121), '127.0.0.0/8');
  await json(program.port, { 4121: { new_value: '127.0.0.1 127.0.0.2' } });
});

test('one remote-control request switches a row on with its host and port, in any order', async () => {
  const sockets = [await udpDestination(), await udpDestination(), await udpDestination()];
  const orders = [['4318', '4418', '4218'], ['4418', '4218', '4318'], ['4218', '4318', '4418']];
  try {
    for (let i = 0; i < orders.length; i++) {
      let datagrams = 0;
      sockets[i].on('message', () => datagrams++);
      const port = String(sockets[i].address().port);
      const values = { 4218: '1', 4318: '127.0.0.1', 4418: port };
      const document = {};
      for (const id of orders[i]) document[id] = { new_value: values[id] };
      const reply = await json(program.port, document);
      assert.equal(reply.ERROR_VALUE_REFUSED, undefined, `${orders[i]}: ${JSON.stringify(reply)}`);
      assert.equal(reply[4318].value, '127.0.0.1');
      assert.equal(reply[4418].value, port);
      assert.ok(await waitFor(() => datagrams > 0, 10000), `${orders[i]}: nothing arrived at ${port}`);
      await json(program.port, { 4218: { new_value: '0' } });
    }
    // A refusal still names what was refused; the rest is taken.
    const reply = await json(program.port, { 4318: { new_value: '127.0.0.1' }, 4418: { new_value: '70000' },
      4218: { new_value: '1' } });
    assert.equal(reply.ERROR_VALUE_REFUSED, '4418');
    assert.equal(reply[4218].value, '1');
  } finally {
    await json(program.port, { 4218: { new_value: '0' }, 4318: { new_value: '' } });
    await json(program.port, { 4218: { new_value: '0' } });
    for (const s of sockets) s.close();
  }
});

test('a row on air asks before its port or host moves it: Cancel keeps it, OK moves it and logs the move', async () => {
  const first = await udpDestination();
  const second = await udpDestination();
  const counts = new Map([[first, 0], [second, 0]]);
  for (const s of [first, second]) s.on('message', () => counts.set(s, counts.get(s) + 1));
  const [from, to] = [first.address().port, second.address().port];
  const moved = `Destination 1 moved from 127.0.0.1:${from} to 127.0.0.1:${to}`;
  const arrived = async (socket) => {
    const start = counts.get(socket);
    return waitFor(() => counts.get(socket) > start + 3, 10000);
  };
  try {
    await json(program.port, { 4217: { new_value: '1' } });
    await json(program.port, { 4317: { new_value: '127.0.0.1' }, 4417: { new_value: String(from) } });
    assert.ok(await arrived(first), 'the row does not send');
    const { context, page, seen } = await openPage();
    await page.goto(`${program.base}/stream`);
    const port = item(page, 4417).locator('input');
    const host = item(page, 4317).locator('input');
    assert.ok(await waitFor(async () => (await port.inputValue()) === String(from)), 'the port shows');

    // Cancel: the question names both addresses and what stops; nothing moves.
    seen.answer = false;
    await port.fill(String(to));
    await port.press('Enter');
    assert.ok(await waitFor(() => seen.dialogs.length === 1, 5000), 'no question');
    assert.equal(seen.dialogs[0], `Move destination 1 from 127.0.0.1:${from} to 127.0.0.1:${to}? ` +
      `The receiver at 127.0.0.1:${from} stops.`);
    assert.equal(await port.inputValue(), String(from), 'the field does not show the stored port after Cancel');
    await roundTrips(page, 3);
    assert.equal(await value(4417), String(from), 'moved after Cancel');
    assert.ok(await arrived(first), 'the receiver stopped after Cancel');

    // A host emptied on a live row asks too; Cancel keeps the host.
    await host.fill('');
    await host.press('Enter');
    assert.ok(await waitFor(() => seen.dialogs.length === 2, 5000), 'no question for an emptied host');
    assert.match(seen.dialogs[1], new RegExp(`^Destination 1 \\(127\\.0\\.0\\.1:${from}\\) is on air\\. ` +
      `Clear its host and stop sending to 127\\.0\\.0\\.1:${from}\\?$`));
    assert.equal(await host.inputValue(), '127.0.0.1');
    await roundTrips(page, 3);
    assert.equal(await value(4317), '127.0.0.1');

    // OK: the stream moves and the log says from where to where.
    seen.answer = true;
    await port.fill(String(to));
    await port.press('Enter');
    assert.ok(await waitFor(() => seen.dialogs.length === 3, 5000), `no question the second time: ${JSON.stringify(seen.dialogs)}`);
    assert.ok(await waitFor(async () => (await value(4417)) === String(to), 5000), 'not moved after OK');
    assert.ok(await arrived(second), 'the new receiver gets nothing');
    assert.ok(await waitFor(() => program.output().includes(moved), 5000), `no "${moved}" in the log`);
    assert.deepEqual(seen.errors, []);
    await shoot(page, 'stream');
    await context.close();
  } finally {
    await json(program.port, { 4217: { new_value: '0' } });
    first.close();
    second.close();
  }
});

test('"Limit rate below" checks and refuses in the figure it shows; the top bar shows the chosen rate', async () => {
  const { context, page, seen } = await openPage();
  await page.addInitScript(() => localStorage.setItem('tessarel-advanced', '1'));
  await page.goto(`${program.base}/stream`);
  const field = item(page, 4590).locator('.tz-number');
  const note = item(page, 4590).locator('.tz-refusal');
  await field.waitFor();
  assert.ok(await waitFor(async () => /^\d+$/.test(await field.inputValue())), 'the limit shows no number');
  const margin = Number(await value(4590));
  const total = Number(await field.inputValue()) - margin;  // the stream's rate the field adds
  assert.ok(total > 0, `the field shows ${await field.inputValue()} for a margin of ${margin}`);
  const typed = [total + 175, total + 100];  // 600 and 525 on the default stream
  for (const figure of typed) {
    await field.fill(String(figure));
    await field.press('Enter');
    assert.ok(await waitFor(async () => Number(await value(4590)) === figure - total, 5000),
      `${figure}: stored as a margin of ${await value(4590)}, note "${await note.textContent()}"`);
    assert.equal(await note.textContent(), '', `${figure}: ${await note.textContent()}`);
  }
  // Beyond the range: refused with the range in the figure shown.
  await field.fill(String(total + 501));
  await field.press('Enter');
  assert.equal(await note.textContent(), `\u201c${total + 501}\u201d refused: ${total}-${total + 500}`);
  assert.equal(await field.inputValue(), String(total + 100));
  await roundTrips(page, 3);
  assert.equal(Number(await value(4590)), 100);
  await shoot(page, 'stream-limit');

  // The top bar names the chosen rate, not the limit.
  await json(program.port, { 4217: { new_value: '1' } });
  await json(program.port, { 4317: { new_value: '127.0.0.1' } });
  const chosen = (await json(program.port, { 6682: {} }))[6682].value;
  const bar = page.locator('#tz-onair-stream');
  assert.ok(await waitFor(async () => (await bar.textContent()).startsWith('On air'), 5000), await bar.textContent());
  assert.ok((await bar.textContent()).includes(`\u00b7 ${chosen}`), `"${await bar.textContent()}" for ${chosen}`);
  assert.ok(!(await bar.textContent()).includes(`${total + 100} kbit/s`), await bar.textContent());
  await json(program.port, { 4217: { new_value: '0' } });
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('small things: a new row\'s port starts empty, hints and notes are no errors, Escape closes help', async () => {
  // Row 1 off and without a host: switched on, it is new.
  await json(program.port, { 4217: { new_value: '1' } });
  await json(program.port, { 4317: { new_value: '' } });
  await json(program.port, { 4217: { new_value: '0' } });
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/stream`);
  const port = item(page, 4417).locator('input');
  const host = item(page, 4317).locator('input');
  await port.waitFor();
  assert.ok(await waitFor(async () => /^\d+$/.test(await port.inputValue())), 'the off row shows no port');
  await item(page, 4217).locator('input').click();
  await page.waitForFunction(() => document.activeElement ===
    document.querySelector('#tz-page [data-widget="4317"][data-view="0"] input'), null, { timeout: 5000 });
  await roundTrips(page, 3);
  assert.equal(await port.inputValue(), '', 'a new row shows a port that was never entered');
  await host.fill('127.0.0.1');
  await host.press('Tab');
  const hint = item(page, 4317).locator('.tz-refusal');
  assert.equal(await hint.textContent(), 'Sends once the port is entered too');
  assert.equal(await host.getAttribute('aria-invalid'), null);
  const colours = await page.evaluate(() => {
    const hintNode = document.querySelector('#tz-page [data-widget="4317"][data-view="0"] .tz-refusal');
    const probe = document.createElement('span');
    probe.className = 'tz-refusal';
    probe.textContent = 'x';
    hintNode.parentNode.appendChild(probe);
    const result = { hint: getComputedStyle(hintNode).color, refusal: getComputedStyle(probe).color };
    probe.remove();
    return result;
  });
  assert.notEqual(colours.hint, colours.refusal, 'the hint is red like a refusal');
  await shoot(page, 'stream-new-row');
  await json(program.port, { 4217: { new_value: '0' } });

  // A number stored as typed and shown shorter is a note, not a fault.
  const keyframe = item(page, 4169).locator('.tz-number');
  await keyframe.fill('4.56');
  await keyframe.press('Enter');
  const note = item(page, 4169).locator('.tz-refusal');
  assert.ok(await waitFor(async () => (await note.textContent()) === 'Stored as 4.56 (shown as 4.6)', 3000),
    `note "${await note.textContent()}"`);
  assert.equal(await keyframe.getAttribute('aria-invalid'), null, 'the note marks the field invalid');
  await json(program.port, { 4169: { new_value: '5.0' } });

  // Escape closes an open help text.
  const help = page.getByRole('button', { name: 'Help: Keyframe interval' });
  await help.click();
  const text = page.locator(`#${await help.getAttribute('aria-controls')}`);
  assert.ok(await text.isVisible());
  await page.keyboard.press('Escape');
  assert.ok(await text.isHidden(), 'Escape left the help open');
  assert.equal(await help.getAttribute('aria-expanded'), 'false');
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('choosing another input device asks first; Cancel keeps the device', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/soundcards`);
  const select = item(page, 9051).locator('select');
  await select.waitFor();
  await roundTrips(page, 2);
  const before = await value(9051);
  const current = await select.inputValue();
  // The machine may offer one device only: a second entry stands in for another card.
  const other = await select.evaluate((s) => {
    const found = [...s.options].find((o) => o.value !== s.value);
    if (found) return found.value;
    const option = document.createElement('option');
    option.value = '9999';
    option.textContent = 'Another card';
    s.appendChild(option);
    return option.value;
  });
  seen.answer = false;
  await select.selectOption(other);
  assert.ok(await waitFor(() => seen.dialogs.length === 1, 5000), 'no question');
  assert.match(seen.dialogs[0], /^Switch the input to .+\? The stream pauses while the device reopens\.$/);
  assert.equal(await select.inputValue(), current, 'the select does not show the device in use after Cancel');
  await roundTrips(page, 3);
  assert.equal(await value(9051), before, 'the device changed after Cancel');
  assert.deepEqual(seen.errors, []);
  await context.close();
});
