// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program (tests/web/harness.mjs) with what an operator types for the
// web port, through the remote-control API, the "/st" pages and the pages in
// headless Chromium, and across a restart; the port moved without a restart; and
// a silent input in the message list and the log.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { get, json, jsonValue, openRecordedPage, shootQuestion, waitFor, webPortCandidate } from '../harness.mjs';
import { artifact, openLegacyPortField, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

let program;
let browser;

before(async () => {
  ({ program, browser } = await startProgramAndBrowser());
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
});

// Each refused text with the reason the log gives for it.
const REFUSED = [
  ['8O80', 'is not a whole decimal number'],
  ['abc', 'is not a whole decimal number'],
  [' 80', 'is not a whole decimal number'],
  ['70000', 'is outside 0..65535'],
  ['-1', 'is outside 0..65535'],
];
const logLine = (text, reason) => `Port (WebPort) not changed, ${program.port} stays: "${text}" ${reason}`;

test('the API refuses every web port text but a number of 0 to 65535, saying why; a restart listens where it did', async () => {
  for (const [i, [text, reason]] of REFUSED.entries()) {
    const reply = await json(program.port, { 525: { new_value: text } });
    assert.equal(reply.ERROR_VALUE_REFUSED, '525', `"${text}": ${JSON.stringify(reply)}`);
    assert.equal(await jsonValue(program.port, 525), String(program.port), text);
    // A line a minute for the parameter: the first at once, the others counted.
    if (i === 0) {
      assert.ok(await waitFor(async () => program.output().includes(logLine(text, reason)), 5000),
        `no log line for "${text}"`);
    }
  }
  // The autosave writes what holds; the program started again listens on the same port.
  assert.ok(await waitFor(async () => program.settingsText().includes(`WebPort=${program.port}\n`), 20000));
  assert.equal(await program.terminate(), 0);
  assert.equal(program.output().split('Port (WebPort) not changed').length - 1, 1, program.output());
  await program.restart();
  assert.equal(await jsonValue(program.port, 525), String(program.port));
  assert.ok(program.settingsText().includes(`WebPort=${program.port}\n`), program.settingsText());
});

test('"/st" marks a refused web port as it marks every refused text, and a number it takes clears the mark', async () => {
  const { context, page, errors, field, type } = await openLegacyPortField(browser, program);
  for (const [i, [text, reason]] of REFUSED.entries()) {
    const before = program.output().split(logLine(text, reason)).length;
    await type(text);
    const title = `\u201c${text}\u201d refused; the log says why, once a minute for each setting`;
    assert.ok(await waitFor(async () => (await field().getAttribute('title')) === title, 5000),
      `"${text}" is not marked: "${await field().getAttribute('title')}"`);
    // The program started again: its first refusal is logged at once, the minute's others counted.
    if (i === 0) {
      assert.ok(await waitFor(async () => program.output().split(logLine(text, reason)).length > before, 5000),
        `no log line for "${text}"`);
    }
    assert.equal(await jsonValue(program.port, 525), String(program.port), text);
    // The field shows the stored port again, as it does a refused text.
    assert.ok(await waitFor(async () => (await field().inputValue()) === String(program.port), 5000),
      `the field shows "${await field().inputValue()}" after "${text}"`);
  }
  await page.screenshot({ path: artifact('legacy-port-refused.png') });
  // The port in use, typed again: taken, and the mark goes.
  await type(String(program.port));
  assert.ok(await waitFor(async () => (await field().getAttribute('title')) === '', 5000),
    `the mark stays: "${await field().getAttribute('title')}"`);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a silent input is a warning in the list and the log, and its end an ok entry and a line', async () => {
  const SILENT = 'Input silent: its peak has stayed below -60 dBFS for 10 seconds';
  const BACK = 'Input no longer silent: peak ';
  const listed = async () => Object.values((await json(program.port, { 11086: { forced: '1' } }))['11086'] || {});
  const entry = async (text, severity) => (await listed()).some((e) => e.text.includes(text) && e.severity === severity);
  assert.ok(!program.output().includes(SILENT), 'silent while the test signal plays');
  // The test signal stops; the sound card delivers silence.
  await program.stopFeeder();
  assert.ok(await waitFor(async () => program.output().includes(SILENT), 30000), 'no log line for the silence');
  assert.ok(await waitFor(() => entry(SILENT, 'warning'), 5000), JSON.stringify(await listed()));
  program.startFeeder();
  assert.ok(await waitFor(async () => program.output().includes(BACK), 30000), 'no log line for the sound');
  assert.ok(await waitFor(() => entry(BACK, 'ok'), 5000), JSON.stringify(await listed()));
  // The ok entry takes the warning's place.
  assert.ok(!(await entry(SILENT, 'warning')), JSON.stringify(await listed()));
});

test('the pages ask before the web port moves, naming the new address; Cancel sends nothing', async () => {
  const { context, page, seen } = await openRecordedPage(browser);
  // The shipped pages hold no web settings: the test's layout puts the port on "/security".
  await page.route('**/layout.json', async (route) => {
    const layout = await (await route.fetch()).json();
    layout.contents.find((p) => p.url === '/security').contents[0].widgets.push({ widget: 525 });
    await route.fulfill({ json: layout });
  });
  seen.answer = false;
  await page.goto(`${program.base}/security`);
  const field = page.locator('#tz-page [data-widget="525"][data-view="0"] input');
  assert.ok(await waitFor(async () => (await field.count()) === 1 && (await field.inputValue()) === String(program.port),
    10000), 'no "Port" field');
  const next = program.port + 1;
  const asked = [];
  for (const [typed, question, shot] of [
    [String(next), `Move the web interface to http://127.0.0.1:${next}/? It stops answering at 127.0.0.1:${program.port}.`,
      'port-question-move'],
  ]) {
    await field.fill(typed);
    await field.press('Enter');
    asked.push(question);
    assert.ok(await waitFor(() => seen.dialogs.length === asked.length, 5000), JSON.stringify(seen.dialogs));
    assert.deepEqual(seen.dialogs, asked);
    assert.equal(await field.inputValue(), String(program.port), 'Cancel shows the stored port again');
    await shootQuestion(page, artifact(`${shot}.png`), question);
  }
  assert.equal(await jsonValue(program.port, 525), String(program.port));
  assert.ok(!program.output().includes('Web server moved'), program.output());
  assert.deepEqual(seen.errors, []);
  await context.close();
});

// Whether a new connection to the port is refused.
const refusedAt = (port) => get(port, '/').then(() => false, (e) => e.code === 'ECONNREFUSED');

// Last: the program's web port moves away from the port the harness knows.
test('a web port set through the API moves the listener at once, saying so once it listens; port 0 is refused', async () => {
  const old = program.port;
  const moved = (port) => `Web server moved to port ${port}\n`;
  const count = (text) => program.output().split(text).length - 1;
  // A port of the kernel's choosing cannot be handed to the program without a race: a
  // candidate is tried, and another one while the program says it is taken (it then
  // stays on the old port).
  let port = 0;
  for (let attempt = 0; attempt < 20 && !port; attempt++) {
    const candidate = webPortCandidate();
    if (candidate === old) continue;
    const listening = `Web interface at http://127.0.0.1:${candidate}/\n`;
    const taken = `Web server cannot listen on port ${candidate}:`;
    const before = [count(listening), count(taken)];
    const reply = await json(old, { 525: { new_value: String(candidate) } });
    assert.equal(reply.ERROR_VALUE_REFUSED, undefined, JSON.stringify(reply));
    assert.ok(await waitFor(async () => count(listening) > before[0] || count(taken) > before[1], 10000),
      program.output());
    if (count(listening) > before[0]) {
      port = candidate;
    } else {
      // Taken: it stays where it listens, and has not moved.
      assert.equal(count(moved(candidate)), 0, program.output());
    }
  }
  assert.ok(port, 'no candidate port came free');
  assert.ok(await waitFor(async () => count(moved(port)) === 1, 5000), program.output());
  assert.equal(await jsonValue(port, 525), String(port));
  assert.ok(await waitFor(() => refusedAt(old), 5000), `port ${old} still answers`);
  // Port 0 from the web would leave nothing listening: refused, and it listens where it did.
  const reply = await json(port, { 525: { new_value: '0' } });
  assert.equal(reply.ERROR_VALUE_REFUSED, '525', JSON.stringify(reply));
  assert.equal(await jsonValue(port, 525), String(port));
  assert.ok(!program.output().includes('listens nowhere'), program.output());
  assert.equal(count(moved(0)), 0, program.output());
});
