// SPDX-License-Identifier: GPL-3.0-or-later
// The client core as the browser front end uses it: every record kind it
// shows, the entries it sends, the reply framing, and random replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bytesOf, core } from './clientCore.mjs';


const one = (words) => {
  const records = core.decodeReply(bytesOf(words));
  assert.equal(records.length, 1);
  return records[0];
};

const SLIDER_4588 = [10, 23, 4588, 0, 0, 0, 1, 1, 255, 0, 4, 0, 4, 0, 9, 13344, 28769, 25451, 25972, 29440, 9, 13344,
  28769, 25451, 25972, 29440, 9999];

test('bool and slider records', () => {
  assert.deepEqual(one([16, 6, 524, 0, 0, 0, 1, 1, 1, 9999]),
    { kind: 16, id: 524, view: 0, enabled: 1, active: 1, value: 1 });
  const s = one(SLIDER_4588);
  assert.deepEqual([s.steps, s.position, s.saved, s.valueText, s.numberText], [255, 4, 4, '4 packets', '4 packets']);
  const f = one([10, 14, 458, 0, 0, 0, 1, 1, 34464, 1, 0, 0, 0, 0, 2, 8373, 0, 9999]);
  assert.equal(f.steps, 100000);
  assert.equal(f.valueText, ' \u00b5');
  assert.equal(f.numberText, '');
});

test('text, number and choice records', () => {
  for (const kind of [12, 13, 14]) {
    assert.equal(one([kind, 7, 4318, 1, 0, 0, 1, 1, 0x4869, 0x2100, 9999]).text, 'Hi!');
  }
  assert.equal(one([14, 5, 11284, 0, 0, 0, 1, 1, 9999]).text, '');
  assert.equal(one([15, 5, 9051, 0, 1, 1, 55537, 65535, 9999]).value, -9999);
  assert.equal(one([15, 5, 9051, 0, 1, 1, 3, 0, 9999]).value, 3);
});

test('texts of the widget script, read as ISO-8859-1, follow the text rule', () => {
  const latin1 = (bytes) => String.fromCharCode(...bytes);
  assert.equal(core.recodeLatin1(latin1([0x31, 0x30, 0x20, 0xb5, 0x73])), '10 \u00b5s');
  assert.equal(core.recodeLatin1(latin1([0x4d, 0xc3, 0xbc, 0x6e])), 'M\u00fcn');
  assert.equal(core.recodeLatin1(latin1([0xe2, 0x82, 0xac])), '\u20ac');
  assert.equal(core.recodeLatin1('plain'), 'plain');
  assert.equal(core.recodeLatin1('\u20ac \u00c3\u00bc'), '\u20ac \u00c3\u00bc');  // already beyond Latin-1
});

test('error-list records: empty, and "abc" listed twice', () => {
  const empty = [23, 132, 11086, 0, 0, 0, 1];
  for (let slot = 0; slot < 64; slot++) empty.push(slot, 0);
  const r = one([...empty, 9999]);
  assert.equal(r.slots.length, 64);
  assert.ok(r.slots.every((s, i) => s.slot === i && s.count === 0 && s.text === ''));

  const abc = [23, 135, 11086, 0, 0, 0, 1, 0, 2, 4, 0x6162, 0x6300];
  for (let slot = 1; slot < 64; slot++) abc.push(slot, 0);
  const listed = one([...abc, 9999]);
  assert.deepEqual(listed.slots[0], { slot: 0, count: 2, text: 'abc' });
  assert.equal(listed.slots.length, 64);
  // A text longer than its record is the decoder's own error.
  assert.throws(() => core.decodeReply(bytesOf([23, 8, 11086, 0, 0, 0, 1, 0, 2, 40, 0x6162, 9999])), core.ReplyError);
});

test('scope and spectrum records', () => {
  const wave = one([1, 24, 10252, 0, 2, 100, 1, 0, 65534, 0, 2048,
    9999, 9999, 50, 61, 61, 61, 0, 9999,
    9999, 9999, 9999, 10000, 10000, 10000, 0, 9999, 9999]);
  assert.deepEqual([wave.width, wave.height, wave.fullRedraw, wave.scroll, wave.firstColumn, wave.timeScale / 2048],
    [2, 100, 0, -2, 0, 1]);
  assert.deepEqual(wave.columns, [[9999, 9999, 50, 61, 61, 61, 0, 9999], [9999, 9999, 9999, 10000, 10000, 10000, 0, 9999]]);
  const header = one([1, 8, 10252, 0, 300, 100, 1, 1, 0, 300, 205, 9999]);
  assert.deepEqual(header.columns, []);
  const mpx = one([2, 16, 10251, 0, 2, 50, 1, 10, 12, 14, 20, 30, 40, 9999, 9999, 9999, 10000, 10000, 10000, 9999]);
  assert.deepEqual([mpx.width, mpx.height, mpx.columns.length, mpx.columns[0][3]], [2, 50, 2, 20]);
});

test('meter records and their words', () => {
  const two = one([6, 18, 9000, 0, 10, 10, 1, 1, 60, 0, 16384, 65535, 8192, 0, 0, 0, 0, 0, 0, 1, 0, 9999]);
  assert.equal(two.channels[0].main, 16384);
  assert.equal(two.channels[0].overflow, 1);
  const single = one([5, 12, 9001, 0, 10, 10, 1, 60, 1, 65535, 0, 0, 0, 0, 0, 9999]);
  assert.equal(single.channels[0].main, 65535);
  assert.deepEqual(one([26, 3, 9002, 0, 1, 0, 9999]), { kind: 26, id: 9002, view: 0, enabled: 1, active: 0 });
  assert.equal(core.meterValue(16384), 1);
  assert.equal(core.meterValue(8192), 0.5);
  assert.equal(core.meterValue(65535), null);
  assert.equal(core.meterValue(40000), null);  // above 2
});

test('several records in one reply; a truncated reply keeps the whole ones before it', () => {
  const bool = [16, 6, 524, 0, 0, 0, 1, 1, 1, 9999];
  const all = [...bool, ...SLIDER_4588, 99, 2, 1, 0, 7, 9999, ...bool];
  assert.deepEqual(core.decodeReply(bytesOf(all)).map((r) => r.id), [524, 4588, 524]);
  const cut = bytesOf([...bool, ...SLIDER_4588]).subarray(0, 2 * (bool.length + 20));
  let error;
  try {
    core.decodeReply(cut);
  } catch (e) {
    error = e;
  }
  assert.ok(error instanceof core.ReplyError);
  assert.deepEqual(error.records.map((r) => r.id), [524]);
  // A record whose terminator is missing ends the reply with an error too.
  assert.throws(() => core.decodeReply(bytesOf([...bool.slice(0, 9), 0, ...bool])), core.ReplyError);
});

test('entries', () => {
  const cases = [
    ['slider 2.5 steps rounds up', core.encodeSlider(0.5, 5), ',1,3,0'],
    ['DEC typed 42', core.encodeTypedText('42'), ',0,52,50'],
    ['STRING micro sign as UTF-8', core.encodeTypedText('\u00b5'), ',0,194,181'],
    ['slider typed 42', core.encodeSliderText('42'), ',2,52,50'],
    ['ENUM -9999', core.encodeEnum(-9999), ',55537,65535'],
    ['WAVE zoom in', core.encodeZoom(true), ',32758'],
    ['WAVE zoom out', core.encodeZoom(false), ',32778'],
    ['dismiss one slot', core.encodeDismiss([5]), ',5'],
    ['dismiss all', core.encodeDismiss([-1]), ',-1'],
  ];
  for (const [name, got, want] of cases) assert.equal(got, want, name);
  const request = core.buildRequest('/', '123', [core.entryHead(524, 0, 0, 0, 1),
    core.entryHead(4588, 0, 0, 0, 0) + core.encodeSlider(60 / 255, 255)]);
  assert.equal(request, '/update123/524,0,0,0,1/4588,0,0,0,0,1,60,0/');
  assert.equal(core.buildRequest('/instance1/', '7', []), '/instance1/update7/');
});

test('reply framing: status then words over WebSocket, words alone over POST', () => {
  const ws = core.splitReply(new Uint8Array([0, 0, 16, 0]).buffer, true);
  assert.equal(ws.status, 0);
  assert.deepEqual([...ws.body], [16, 0]);
  assert.equal(core.splitReply(new Uint8Array([0x01, 0x99]), true).status, 409);
  const post = core.splitReply(new Uint8Array([16, 0, 6, 0]), false);
  assert.deepEqual([post.status, post.body.length], [0, 4]);
  assert.throws(() => core.splitReply(new Uint8Array([0]), true), core.ReplyError);
});

test('100000 random replies of every kind end with records or the decoder\'s own error', () => {
  let seed = 2718281;
  const next = () => {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    return seed >>> 8;
  };
  const kinds = [1, 2, 5, 6, 10, 11, 12, 13, 14, 15, 16, 17, 20, 23, 25, 26, 27, 3, 999];
  for (let round = 0; round < 100000; round++) {
    const words = [];
    const count = next() % 4;
    for (let r = 0; r < count; r++) {
      const kind = kinds[next() % kinds.length];
      const length = next() % 3 === 0 ? next() & 0xffff : next() % 40;
      words.push(kind, length, next() & 0xffff, next() % 3);
      const body = Math.min(length, 60);
      for (let i = 0; i + 1 < body; i++) words.push(next() % 3 === 0 ? next() & 0xffff : next() % 64);
      if (next() % 8 !== 0) words.push(9999);
    }
    let bytes = bytesOf(words);
    if (next() % 5 === 0) bytes = bytes.subarray(0, next() % (bytes.length + 1));
    try {
      assert.ok(Array.isArray(core.decodeReply(bytes)));
    } catch (e) {
      assert.ok(e instanceof core.ReplyError, `round ${round}: ${e && e.stack}`);
    }
  }
});
