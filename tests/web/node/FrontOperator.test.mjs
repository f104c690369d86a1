// SPDX-License-Identifier: GPL-3.0-or-later
// The browser front end as an operator meets it, in headless Chromium against
// the whole program (tests/web/harness.mjs): values refused at entry or by the
// program with their reason, Escape, the Security page's one-click hash and
// whole key, the "Advanced" choice across reloads and pages, accessible names,
// the message panel, and the phone layout. Screenshots of every page at
// desktop and phone size go to the test artefacts.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { json, jsonValue, udpDestination, waitFor } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const PAGES = ['/stream', '/soundcards', '/security', '/gps'];
let program;
let browser;
let sink;
let udpPort;

before(async () => {
  // The destination's port stays bound by the test for its whole run.
  sink = await udpDestination();
  udpPort = sink.address().port;
  ({ program, browser } = await startProgramAndBrowser([],
    { seed: ['--destination', 'on', '--host', '127.0.0.1', '--port', String(udpPort)] }));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  if (sink) sink.close();
});

const value = (id) => jsonValue(program.port, id);

async function openPage(viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const seen = { errors: [], sent: [] };
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') seen.errors.push(`console: ${m.text()}`);
  });
  page.on('websocket', (ws) => ws.on('framesent', (f) => seen.sent.push(String(f.payload))));
  return { context, page, seen };
}

const item = (page, id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"]`);

// Round trips of the page's update client, counted from now.
async function roundTrips(page, count) {
  const start = await page.evaluate(() => window.TessarelUpdater.roundTrips);
  await page.waitForFunction((n) => window.TessarelUpdater.roundTrips >= n, start + count, { timeout: 10000 });
}

test('values refused at entry or by the program show their reason and the stored value; Escape cancels', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/stream`);
  const port = item(page, 4417).locator('input');
  const portNote = item(page, 4417).locator('.tz-refusal');
  assert.ok(await waitFor(async () => (await port.inputValue()) === String(udpPort)), 'the port shows');
  const cases = [
    { typed: '70000', reason: '1-65535' },
    { typed: '9000x', reason: '1-65535' },
    { typed: '-5', reason: '1-65535' },
    { typed: '0', reason: '1-65535' },
  ];
  for (const c of cases) {
    await port.fill(c.typed);
    await port.press('Enter');
    assert.ok(await waitFor(async () => (await portNote.textContent()).includes(c.reason), 3000),
      `${c.typed}: note "${await portNote.textContent()}"`);
    assert.ok((await portNote.textContent()).includes(c.typed), `${c.typed}: the note names it`);
    assert.equal(await port.inputValue(), String(udpPort), `${c.typed}: the field shows the stored port`);
    assert.equal(await port.getAttribute('aria-invalid'), 'true');
  }
  await roundTrips(page, 3);
  assert.equal(await value(4417), String(udpPort), 'a refused port reached the program');
  assert.ok(!seen.sent.some((m) => /\/4417,0,\d+,\d+,\d+,0,/.test(m)), 'a refused port was sent');

  // Escape restores the field and sends nothing.
  await port.fill('9100');
  await port.press('Escape');
  assert.equal(await port.inputValue(), String(udpPort));
  assert.equal(await portNote.textContent(), '', 'Escape left the note');
  await roundTrips(page, 3);
  assert.equal(await value(4417), String(udpPort), 'Escape committed the edit');

  // A host with a blank is refused at entry.
  const host = item(page, 4317).locator('input');
  await host.fill('my host');
  await host.press('Enter');
  assert.match(await item(page, 4317).locator('.tz-refusal').textContent(), /refused/);
  assert.equal(await host.inputValue(), '127.0.0.1');
  await roundTrips(page, 3);
  assert.equal(await value(4317), '127.0.0.1');

  // A number the program stores otherwise shows what it stored; one out of range is refused.
  const keyframe = item(page, 4169).locator('.tz-number');
  const keyframeNote = item(page, 4169).locator('.tz-refusal');
  await keyframe.fill('99');
  await keyframe.press('Enter');
  assert.match(await keyframeNote.textContent(), /\u201c99\u201d refused: 0\.5-5/);
  assert.equal(await keyframe.inputValue(), '5.0');
  await keyframe.fill('4.56');
  await keyframe.press('Enter');
  // Stored as typed, shown with the field's one decimal: the note says both.
  assert.ok(await waitFor(async () => (await keyframeNote.textContent()) === 'Stored as 4.56 (shown as 4.6)', 3000),
    `note "${await keyframeNote.textContent()}"`);
  assert.equal(await keyframe.inputValue(), '4.6');
  // An accepted port clears the mark; the row is on air, so the move is asked first.
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.message());
    d.accept().catch(() => {});
  });
  await port.fill(String(udpPort + 1));
  await port.press('Enter');
  assert.ok(await waitFor(() => asked.length === 1, 3000), 'the move of a row on air was not asked');
  assert.match(asked[0], /^Move destination 1 from /);
  assert.ok(await waitFor(async () => (await value(4417)) === String(udpPort + 1), 3000), 'a good port did not arrive');
  assert.equal(await portNote.textContent(), '');
  assert.equal(await port.getAttribute('aria-invalid'), null);
  await json(program.port, { 4169: { new_value: '5.0' }, 4417: { new_value: String(udpPort) } });
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('one click on "Password to hash" hashes the password; the whole key shows with a copy button', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/security`);
  const password = item(page, 11284).locator('input');
  await password.waitFor();
  await password.fill('a stream password');
  // One click, with the field still holding the text.
  await item(page, 11285).getByRole('button', { name: 'Password to hash', exact: true }).click({ timeout: 3000 });
  assert.ok(await waitFor(async () => /^[0-9a-f]{32}$/i.test(await value(5350)), 5000), 'no key after one click');
  const key = await value(5350);
  assert.ok(await waitFor(async () => (await password.inputValue()) === '', 3000), 'the password stays after its use');
  const shown = item(page, 5350).locator('.tz-key');
  assert.ok(await waitFor(async () => (await shown.textContent()) === key, 3000), 'the page does not show the key');
  const box = await shown.evaluate((n) => ({ scroll: n.scrollWidth, client: n.clientWidth, height: n.clientHeight,
    font: getComputedStyle(n).fontFamily }));
  assert.ok(box.scroll <= box.client && box.height > 0, `the key is cut: ${JSON.stringify(box)}`);
  assert.match(box.font, /mono/i);
  assert.ok(await page.getByRole('button', { name: 'Copy Active hash' }).isEnabled());

  // A new hash shows as typed and is checked before it is sent.
  const hash = item(page, 11286).locator('input');
  assert.equal(await hash.getAttribute('type'), 'text');
  await hash.fill('not-a-key');
  await hash.press('Enter');
  assert.match(await item(page, 11286).locator('.tz-refusal').textContent(), /32 hexadecimal digits/);
  assert.ok(await item(page, 11287).locator('.tz-press').isDisabled(), '"Activate hash" offered for a refused key');
  await roundTrips(page, 3);
  assert.ok(!seen.sent.some((m) => /\/11286,0,\d+,\d+,\d+,0,/.test(m)), 'a malformed key was sent');
  assert.equal(await value(5350), key);
  // Nothing the user typed is kept in the browser's storage.
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes('a stream password') && !stored.includes('not-a-key'), stored);
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('"Advanced" survives a reload and holds on every page', async () => {
  const { context, page } = await openPage();
  await page.goto(`${program.base}/stream`);
  const advanced = page.locator('#tz-advanced');
  const built = () => page.waitForSelector('#tz-page .tz-advanced', { state: 'attached' });
  await built();
  await advanced.check();
  await page.reload();
  await built();
  assert.ok(await advanced.isChecked(), 'the switch is off after a reload');
  assert.equal(await page.locator('#tz-page .tz-level-hidden').count(), 0, 'advanced items hidden after a reload');
  await page.goto(`${program.base}/gps`);
  await built();
  assert.ok(await advanced.isChecked());
  assert.ok(await item(page, 7776).isVisible(), 'an advanced item of /gps is hidden');
  await advanced.uncheck();
  await page.reload();
  await built();
  assert.ok(!(await advanced.isChecked()));
  assert.ok(await item(page, 7776).isHidden());
  await context.close();
});

test('controls carry their names; the message panel closes on Escape and on a click outside', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/stream`);
  await page.waitForSelector('#tz-page .tz-item');
  const bell = page.getByRole('button', { name: /^Messages: \d+$/ });
  await bell.waitFor();
  assert.equal(await bell.getAttribute('aria-label'), `Messages: ${await page.locator('.tz-count').textContent()}`);
  const help = page.getByRole('button', { name: 'Help: Keyframe interval' });
  assert.equal(await help.getAttribute('aria-expanded'), 'false');
  await help.click();
  assert.equal(await help.getAttribute('aria-expanded'), 'true');
  assert.ok(await page.locator(`#${await help.getAttribute('aria-controls')}`).isVisible());
  // Every help button is named after its own setting.
  const names = await page.locator('#tz-page .tz-info')
    .evaluateAll((list) => list.map((b) => b.getAttribute('aria-label')));
  assert.ok(names.length > 0 && names.every((n) => /^Help: \S/.test(n)), JSON.stringify(names));
  assert.equal(new Set(names).size, names.length, `help names repeat: ${names}`);
  const slider = page.getByRole('slider', { name: 'Keyframe interval' });
  assert.ok(await waitFor(async () => (await slider.getAttribute('aria-valuetext')) === '5.0 sec', 3000));
  for (const name of ['Error correction size / Delay', 'Error correction overhead']) {
    assert.equal(await page.getByRole('slider', { name }).count(), 1, name);
  }
  // The count of outputs is a number to read, not a slider.
  assert.equal(await item(page, 6998).locator('input').count(), 0);
  assert.equal(await item(page, 6998).locator('output').textContent(), '1');
  const log = page.getByRole('link', { name: 'Log' });
  assert.equal(await log.getAttribute('href'), '/log/');

  const panel = page.locator('.tz-error-panel');
  await bell.click();
  assert.ok(await panel.isVisible());
  assert.equal(await bell.getAttribute('aria-expanded'), 'true');
  await page.keyboard.press('Escape');
  assert.ok(await panel.isHidden(), 'Escape left the panel open');
  await bell.click();
  assert.ok(await panel.isVisible());
  await page.mouse.click(20, 780);
  assert.ok(await panel.isHidden(), 'a click outside left the panel open');

  await page.goto(`${program.base}/soundcards`);
  await page.waitForSelector('#tz-page canvas');
  for (const name of ['Input', 'Spectrum of the input', 'Input (before tilt correction)',
    'Corrected input (after tilt correction)']) {
    assert.equal(await page.getByRole('img', { name, exact: true }).count(), 1, `no display named "${name}"`);
  }
  for (const name of ['Zoom in: Input (before tilt correction)', 'Zoom out: Corrected input (after tilt correction)']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
  }
  // The two tilt scopes zoom together, and say so.
  for (const id of [10389, 10390]) {
    assert.equal(await item(page, id).locator('.tz-note').textContent(), 'One time scale for both scopes');
  }
  assert.equal(await item(page, 10252).locator('.tz-note').count(), 0);
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('a screen reader tells the controls apart: each row\'s, each dismissal, the GPS lock; the news is live', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/stream`);
  await page.waitForSelector('#tz-page .tz-row');
  // A message to dismiss: a refused allow-list text.
  await json(program.port, { 4121: { new_value: '127.0.0.1/33' } });
  await page.locator('.tz-bell').click();
  await page.locator('.tz-error .tz-dismiss').first().waitFor();
  // The tree as a screen reader reads it (lines with a colon come quoted: unquoted here).
  const tree = (await page.locator('body').ariaSnapshot()).replace(/^(\s*- )'(.*)'$/gm, '$1$2');
  for (const line of ['switch "Destination 1 on"', 'textbox "Destination 1 IP"', 'textbox "Destination 1 port"',
    'combobox "Destination 1 NIC"', 'button "Remove destination 1"', 'log "New messages"']) {
    assert.ok(tree.includes(`- ${line}`), `no ${line} in\n${tree}`);
  }
  assert.match(tree, /- img "GPS lock: (yes|no)"/);
  for (const bare of ['"On"', '"IP"', '"Port"', '"NIC"', '"Dismiss"']) {
    assert.ok(!new RegExp(`- \\w+ ${bare}`).test(tree), `a control named only ${bare}`);
  }
  // Each dismissal names its message.
  const entries = await page.locator('.tz-error').evaluateAll((list) => list.map((li) =>
    [li.querySelector('.tz-error-text').textContent, li.querySelector('.tz-dismiss').getAttribute('aria-label')]));
  assert.ok(entries.length > 0);
  for (const [text, name] of entries) assert.equal(name, `Dismiss: ${text}`);
  assert.equal(await page.getByRole('button', { name: `Dismiss: ${entries[0][0]}`, exact: true }).count(), 1);
  // What is on air and the input figure are read out by the bar's status region as their state
  // changes, not as each figure in sight does; alarms by its alert region.
  // (The on-air text is a button that shows it whole: a role, but no live one.)
  for (const id of ['tz-onair-stream', 'tz-onair-input']) {
    assert.ok(!['status', 'alert', 'log', 'marquee', 'timer'].includes(await page.locator(`#${id}`).getAttribute('role')),
      id);
    assert.equal(await page.locator(`#${id}`).getAttribute('aria-live'), null, id);
  }
  const bar = page.locator('#tz-onair');
  assert.equal(await bar.getByRole('alert', { includeHidden: true }).count(), 1);
  assert.ok(await waitFor(async () => /^(On air|Input peak)/.test(await bar.getByRole('status').textContent()), 5000));
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('every page at desktop and phone size: the bar keeps to one line and three, axis labels do not overlap',
  async () => {
  for (const [tag, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
    const { context, page, seen } = await openPage(viewport);
    for (const path of PAGES) {
      await page.goto(`${program.base}${path}`);
      await page.waitForSelector('#tz-page .tz-item');
      await roundTrips(page, 5);
      // The lines of the bar: its shown parts grouped by their top edge.
      const lines = await page.evaluate(() => {
        const tops = [...document.querySelector('.tz-nav').children].map((n) => n.getBoundingClientRect())
          .filter((b) => b.width > 0).map((b) => b.top).sort((x, y) => x - y);
        return tops.filter((t, i) => i === 0 || t - tops[i - 1] > 8).length;
      });
      // On a phone: the logo and the tools, what is on air, the pages.
      assert.ok(lines <= (tag === 'desktop' ? 1 : 3), `${tag} ${path}: the bar takes ${lines} lines`);
      const file = `operator-${tag}${path.replace(/\//g, '_')}.png`;
      await page.screenshot({ path: artifact(file), fullPage: true });
    }
    await page.goto(`${program.base}/soundcards`);
    await page.waitForSelector('.tz-axis .tz-tick');
    const overlaps = await page.evaluate(() => {
      const boxes = [...document.querySelectorAll('.tz-axis .tz-tick')]
        .filter((t) => getComputedStyle(t).visibility !== 'hidden').map((t) => t.getBoundingClientRect());
      // Labels closer than a few pixels read as one ("0 kHz10 kHz").
      return { shown: boxes.length, overlaps: boxes.slice(1).filter((b, i) => b.left < boxes[i].right + 4).length };
    });
    assert.equal(overlaps.overlaps, 0, `${tag}: axis labels overlap`);
    assert.ok(overlaps.shown >= 3, `${tag}: only ${overlaps.shown} axis labels`);
    assert.deepEqual(seen.errors, []);
    await context.close();
  }
});
