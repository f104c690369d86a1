// SPDX-License-Identifier: GPL-3.0-or-later
// The page says only what it read, in headless Chromium against the whole program
// (tests/web/harness.mjs): a page left on the old port after the port moved through
// "/st", then the JACK server stopped; the program stopped with a page open and keys
// pressed under the overlay, then started again; protection on with no key.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { jsonValue, openRecordedPage, recorded, recordRow, startProgram, udpDestination, waitFor,
  webPortCandidate } from '../harness.mjs';
import { artifact, startBrowser } from './programAndBrowser.mjs';

const CLOCK = '\\d\\d:\\d\\d:\\d\\d';
let browser;
let sink;
let received = 0;

before(async () => {
  sink = await udpDestination(() => { received++; });
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  sink?.close();
});

// The program sending to the test's socket on one row.
const toSink = (seed = []) => startProgram([],
  { seed: ['--destination', 'on', '--host', '127.0.0.1', '--port', String(sink.address().port), ...seed] });

async function openStream(base) {
  const opened = await openRecordedPage(browser);
  await opened.page.goto(`${base}/stream`);
  await opened.page.waitForSelector('#tz-page .tz-item');
  return opened;
}

// Page errors and console errors but the browser's own word on a request the stopped or moved program refused.
const pageErrors = (seen) => seen.errors.filter((e) => !/^console: (Failed to load resource|WebSocket connection)/.test(e));
const bar = (page) => page.locator('#tz-onair-stream').textContent();
// The rows' states; the rows not in use say nothing.
const rowStates = async (page) => (await page.locator('.tz-row-state').allTextContents()).filter((s) => s !== '');

// Until the bar matches `pattern`, within `ms`: the ms it took.
async function barSays(page, pattern, ms) {
  const start = Date.now();
  assert.ok(await waitFor(async () => pattern.test(await bar(page)), ms), `the bar says "${await bar(page)}"`);
  return Date.now() - start;
}

test('a page left on the old port after a move through "/st" says where the interface went, and no row ' +
  'says "Sending" once the JACK server is gone; "/st" says so too', async () => {
  const program = await toSink();
  try {
    const stream = await openStream(program.base);
    await barSays(stream.page, /^On air to 1 destination \u00b7/, 20000);
    assert.deepEqual(await rowStates(stream.page), ['Sending']);

    const st = await openRecordedPage(browser);
    await st.page.goto(`${program.base}/st`);
    const frame = (name) => st.page.frames().find((f) => f.name() === name);
    await waitFor(async () => frame('left') && (await frame('left').locator('a[href^="../left/10178?"]').count()) > 0);
    await frame('left').locator('a[href^="../left/10178?"]').click();
    await frame('left').locator('a[href^="../left/10184?"]').click();
    const field = () => frame('right').locator('#slider_525');
    assert.ok(await waitFor(async () => (await field().inputValue()) === String(program.port)), 'no "Port" field');

    // A candidate port typed on "/st"; another one while the program says it is taken.
    const count = (text) => program.output().split(text).length - 1;
    let port = 0;
    let movedAt = 0;
    for (let attempt = 0; attempt < 20 && !port; attempt++) {
      const candidate = webPortCandidate();
      if (candidate === program.port) continue;
      const listening = `Web interface at http://127.0.0.1:${candidate}/\n`;
      const taken = `Web server cannot listen on port ${candidate}:`;
      const before = [count(listening), count(taken)];
      await field().evaluate((e, t) => {
        e.focus();
        e.value = t;
        e.dispatchEvent(new Event('change', { bubbles: true }));
        e.blur();
      }, String(candidate));
      assert.ok(await waitFor(async () => count(listening) > before[0] || count(taken) > before[1], 10000),
        program.output());
      if (count(listening) > before[0]) {
        port = candidate;
        movedAt = Date.now();
      }
    }
    assert.ok(port, 'no candidate port came free');
    const address = `http://127.0.0.1:${port}/`;

    // The page on the old port: its connection still holds, its reads are refused.
    const took = await barSays(stream.page, new RegExp(`^The web interface moved to ${address.replace(/\./g, '\\.')}$`),
      5000 - (Date.now() - movedAt));
    console.log(`the old page named the new address ${took} ms after the move was seen`);
    assert.equal(await stream.page.locator('#tz-onair-stream a').getAttribute('href'), address);
    // A toast up beside it gives way to the address, all that is of use on this page.
    for (const end = Date.now() + 2000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      const seen = await stream.page.evaluate(() => {
        const text = document.getElementById('tz-onair-stream');
        const toast = document.querySelector('.tz-toast');
        return toast && { cut: text.querySelector('a').getBoundingClientRect().right - text.getBoundingClientRect().right,
          toast: toast.textContent };
      });
      if (seen) assert.ok(seen.cut <= 1, `the address is cut by ${seen.cut} px beside the toast "${seen.toast}"`);
    }
    const line = frame('right').locator('#tz-moved');
    assert.ok(await waitFor(async () => (await line.count()) === 1, 5000), '"/st" does not say where it went');
    assert.equal(await line.textContent(), `The web interface moved to ${address}`);
    assert.equal(await line.locator('a').getAttribute('href'), `${address}st`);
    await st.page.screenshot({ path: artifact('truth-st-moved.png') });
    await st.context.close();

    // The JACK server gone: the page on the new port says why; the old one claims nothing.
    const fresh = await openStream(`http://127.0.0.1:${port}`);
    await barSays(fresh.page, /^On air to 1 destination \u00b7/, 20000);
    await program.stopServer();
    await barSays(fresh.page, new RegExp(`^Off air: no input since ${CLOCK}$`), 20000);
    const quiet = received;
    assert.ok(await waitFor(async () => (await rowStates(stream.page)).every((s) => s !== 'Sending'), 3000),
      JSON.stringify(await rowStates(stream.page)));
    assert.deepEqual(await rowStates(stream.page), ['No answer from the encoder']);
    assert.doesNotMatch(await bar(stream.page), /On air/);
    assert.ok(received - quiet < 5, `${received - quiet} datagrams while the bar said off air`);
    await stream.page.screenshot({ path: artifact('truth-old-port.png') });
    assert.deepEqual(pageErrors(stream.seen), []);
    assert.deepEqual(pageErrors(fresh.seen), []);
    await stream.context.close();
    await fresh.context.close();
  } finally {
    await program.stop();
  }
});

test('with the program stopped the bar says since when nothing answers, the page under the overlay takes ' +
  'no key, and the note after the restart names the change sent again', async () => {
  const program = await toSink();
  try {
    const { context, page, seen } = await openStream(program.base);
    await barSays(page, /^On air to 1 destination \u00b7/, 20000);
    const onAir = await bar(page);
    // The bit rate's choices, from 320 kbit/s: 340, 360, 384, 400, 448.
    const rate = page.locator('#tz-page [data-widget="6682"][data-view="0"] select');
    assert.equal(await jsonValue(program.port, 6682), '320');
    const choice = () => rate.evaluate((s) => s.options[s.selectedIndex].text);

    assert.equal(await program.terminate(), 0);
    const stoppedAt = Date.now();
    // A change by the keys before the page has noticed: it waits for a connection.
    await rate.focus();
    for (let i = 0; i < 5; i++) await rate.press('ArrowDown');
    await rate.press('Enter');
    assert.equal(await choice(), '448 kbit/s');

    // Within 3 s: nothing answers since the last good read; the figures it had are old.
    await barSays(page, new RegExp(`^No answer from the encoder since ${CLOCK} \u00b7 last read: `), 3000);
    console.log(`the bar said "no answer" ${Date.now() - stoppedAt} ms after the program stopped`);
    assert.equal(await bar(page), (await bar(page)).replace(/ \u00b7 last read: .*$/, '') + ` \u00b7 last read: ${onAir}`);
    assert.match(await page.locator('#tz-onair-input').textContent(), / \(old\)$/);
    assert.deepEqual(await rowStates(page), ['No answer from the encoder']);

    const overlay = page.locator('#tz-overlay');
    assert.ok(await waitFor(() => overlay.isVisible(), 10000), 'no overlay');
    assert.equal(await page.locator('#tz-overlay-text').textContent(), 'Connection to the encoder lost');
    // Under the overlay: keys, Tab and a click reach no control.
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await rate.focus().catch(() => {});
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.mouse.click(640, 400);
    const reached = await page.evaluate(() => {
      const active = document.activeElement;
      return active && active !== document.body && !document.getElementById('tz-overlay').contains(active)
        ? active.outerHTML.slice(0, 120) : '';
    });
    assert.equal(reached, '', 'a control behind the overlay has the focus');
    assert.equal(await choice(), '448 kbit/s', 'the keys changed the bit rate behind the overlay');
    await page.screenshot({ path: artifact('truth-overlay.png') });

    await program.restart();
    const note = page.locator('#tz-overlay-text');
    const said = new RegExp(`^The encoder started again at ${CLOCK}\\. The page took a new session and sent again: ` +
      'Bitrate 448 kbit/s\\.$');
    assert.ok(await waitFor(async () => said.test(await note.textContent()), 20000), await note.textContent());
    await page.screenshot({ path: artifact('truth-restart-note.png') });
    assert.ok(await waitFor(async () => (await jsonValue(program.port, 6682)) === '448', 10000),
      `the program holds ${await jsonValue(program.port, 6682)}`);
    await page.getByRole('button', { name: 'OK' }).click();
    await barSays(page, /^On air to 1 destination \u00b7/, 20000);
    assert.ok((await bar(page)).includes(' \u00b7 448 kbit/s \u00b7 '), await bar(page));
    assert.deepEqual(pageErrors(seen), []);
    await context.close();
  } finally {
    await program.stop();
  }
});

test('with protection on and no key the bar names the missing key, not the destinations, after "Clear all" ' +
  'too', async () => {
  const program = await toSink(['--protection', 'on']);
  try {
    const { context, page, seen } = await openStream(program.base);
    await barSays(page, /^Off air: stream protection is on but no key is set$/, 20000);
    assert.deepEqual(await rowStates(page), ['Not sending: no key for stream protection']);
    // The program says the same in its own words.
    assert.match(program.output(), /Stream protection is on but no key is set; nothing is sent/);
    await page.screenshot({ path: artifact('truth-no-key.png') });
    // The list cleared: the program still reports the drops, and the bar keeps the cause.
    await page.locator('.tz-bell').click();
    await page.getByRole('button', { name: 'Clear all' }).click();
    assert.ok(await waitFor(async () => (await page.locator('.tz-error').count()) === 0, 5000), 'the list stays');
    await page.keyboard.press('Escape');
    await barSays(page, /^Off air: stream protection is on but no valid key is loaded$/, 5000);
    assert.deepEqual(await rowStates(page), ['Not sending: no key for stream protection']);
    // A few reads later it still says so (the wait proves an absence of the network's blame).
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(await bar(page), 'Off air: stream protection is on but no valid key is loaded');
    await page.screenshot({ path: artifact('truth-no-key-cleared.png') });
    // A row added and switched on has its reason at once: it never says it starts.
    await recordRow(page, 1);
    await page.getByRole('button', { name: 'Add a destination', exact: true }).click();
    const field = (id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"] input`);
    await field(4218).click();
    await field(4418).fill(String(sink.address().port));
    await field(4418).press('Enter');
    await field(4318).fill('127.0.0.1');
    await field(4318).press('Enter');
    assert.ok(await waitFor(async () => (await rowStates(page)).length === 2, 10000), JSON.stringify(await rowStates(page)));
    // Past the time a row may start.
    await new Promise((resolve) => setTimeout(resolve, 4000));
    const added = await recorded(page);
    assert.deepEqual(added.states.filter((t) => t !== ''), ['Not sending: no key for stream protection'],
      JSON.stringify(added));
    assert.equal(await bar(page), 'Off air: stream protection is on but no valid key is loaded');
    assert.deepEqual(pageErrors(seen), []);
    await context.close();
  } finally {
    await program.stop();
  }
});

// States too rare to bring about on demand, from the program's own replies with one
// member changed as the program would set it: the bar names each cause in its words.
test('the bar names the cause the reply names: a full send queue, a missing key, the destinations; a proxy\'s ' +
  '502 is no answer', async () => {
  const program = await toSink();
  try {
    const { context, page, seen } = await openRecordedPage(browser);
    let rewrite = null;
    await page.route('**/json-1/**', async (route) => {
      if (rewrite === 'gateway') return route.fulfill({ status: 502, contentType: 'text/html', body: 'Bad Gateway' });
      const response = await route.fetch();
      const reply = await response.json();
      if (rewrite) rewrite(reply);
      return route.fulfill({ response, json: reply });
    });
    await page.goto(`${program.base}/stream`);
    await page.waitForSelector('#tz-page .tz-item');
    await barSays(page, /^On air to 1 destination \u00b7/, 20000);
    // Row 1's switch is 4217, "Limit rate below" 4590, "Stream protection" 5349.
    const nothingSent = (reply) => { reply[4217].datagram_age_ms = '-1'; };
    const cases = [
      ['send queue full', (reply) => { nothingSent(reply); reply[4590].queue_full_age_ms = '0'; },
        /^Off air: send queue full - datagrams are dropped$/, 'Not sending: nothing sent to 127.0.0.1:'],
      ['no key', (reply) => { nothingSent(reply); reply[5349].no_key_drop_age_ms = '0'; },
        /^Off air: stream protection is on but no valid key is loaded$/, 'Not sending: no key for stream protection'],
      ['the destinations', nothingSent,
        new RegExp(`^Off air: no destination reachable \u00b7 destination 1: nothing sent to 127\\.0\\.0\\.1:${sink.address().port}$`),
        'Not sending: nothing sent to 127.0.0.1:'],
      ['a proxy\'s 502', 'gateway', new RegExp(`^No answer from the encoder since ${CLOCK} \u00b7 last read: On air to 1 `),
        'No answer from the encoder'],
    ];
    for (const [name, change, said, row] of cases) {
      rewrite = change;
      await barSays(page, said, 5000).catch((e) => { throw new Error(`${name}: ${e.message}`); });
      const [state] = await rowStates(page);
      assert.ok(state.startsWith(row), `${name}: the row says "${state}"`);
      rewrite = null;
      await barSays(page, /^On air to 1 destination \u00b7/, 5000);
    }
    assert.deepEqual(pageErrors(seen), []);
    await context.close();
  } finally {
    await program.stop();
  }
});
