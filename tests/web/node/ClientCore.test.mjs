// SPDX-License-Identifier: GPL-3.0-or-later
// The shared client core: reply decoding, the text rule and the change encoders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { bytesOf, core, coreFile } from './clientCore.mjs';

test('the widget kinds are the widget script\'s WIDGETTYPE; without it a reply is refused with the reason', () => {
  assert.equal(core.KIND, globalThis.WIDGETTYPE);
  // Codes as the widget-update records carry them.
  assert.deepEqual([core.KIND.WAVE, core.KIND.SLIDER, core.KIND.VELKORKOEKERROR, core.KIND.LINK], [1, 10, 23, 27]);
  const bare = vm.createContext({});
  bare.window = bare;
  vm.runInContext(readFileSync(coreFile, 'utf8'), bare);
  assert.throws(() => bare.TessarelCore.decodeReply(bytesOf([16, 6, 524, 0, 0, 0, 1, 1, 1, 9999])),
    /no widget kinds: the widget script has not run/);
});

test('golden records decode', () => {
  const bool = [16, 6, 524, 0, 0, 0, 1, 1, 1, 9999];
  const slider = [10, 23, 4588, 0, 0, 0, 1, 1, 255, 0, 4, 0, 4, 0, 9, 13344, 28769, 25451, 25972, 29440, 9, 13344, 28769,
    25451, 25972, 29440, 9999];
  const text = [14, 7, 4318, 1, 0, 0, 1, 1, 0x4869, 0x2100, 9999];
  const choice = [15, 5, 9051, 0, 1, 1, 55537, 65535, 9999];
  const header = [25, 3, 10169, 0, 1, 0, 9999];
  const records = core.decodeReply(bytesOf([...bool, ...slider, ...text, ...choice, ...header]));
  assert.deepEqual(records[0], { kind: 16, id: 524, view: 0, enabled: 1, active: 1, value: 1 });
  assert.equal(records[1].steps, 255);
  assert.equal(records[1].position, 4);
  assert.equal(records[1].saved, 4);
  assert.equal(records[1].valueText, '4 packets');
  assert.equal(records[1].numberText, '4 packets');
  assert.equal(records[2].text, 'Hi!');
  assert.equal(records[2].view, 1);
  assert.equal(records[3].value, -9999);
  assert.deepEqual(records[4], { kind: 25, id: 10169, view: 0, enabled: 1, active: 0 });
});

test('unknown kinds are skipped by their length; hex records carry their text', () => {
  const records = core.decodeReply(bytesOf([77, 2, 5, 0, 1, 9999, 12, 6, 9, 0, 0, 0, 1, 1, 0x4600, 9999,
    20, 3, 31, 0, 1, 1, 9999]));
  assert.deepEqual(records, [{ kind: 12, id: 9, view: 0, enabled: 1, active: 1, text: 'F' },
    { kind: 20, id: 31, view: 0, enabled: 1, active: 1 }]);
});

test('text rule: UTF-8 where valid, Latin-1 for other bytes', () => {
  assert.equal(core.decodeBytes([0x31, 0x30, 0x20, 0xb5, 0x73]), '10 \u00b5s');
  assert.equal(core.decodeBytes([0xc3, 0xa9, 0xe2, 0x82, 0xac]), '\u00e9\u20ac');
  assert.equal(core.decodeBytes([0xc3]), '\u00c3');
  assert.equal(core.decodeBytes([0xe2, 0x82]), '\u00e2\u0082');
  assert.equal(core.decodeBytes([0xc0, 0x80]), '\u00c0\u0080');  // overlong
  // A slider value text with 0xB5 after a blank, as the tilt control sends it.
  const r = core.decodeReply(bytesOf([10, 15, 458, 0, 0, 0, 1, 1, 10000, 0, 5, 0, 5, 0, 3, 0x3520, 0xb500, 0, 9999]));
  assert.equal(r[0].valueText, '5 \u00b5');
  assert.equal(r[0].numberText, '');
});

test('change fields', () => {
  assert.equal(core.encodeSlider(0.25, 200), ',1,50,0');
  assert.equal(core.encodeSlider(1, 100000), ',1,34464,1');
  assert.equal(core.encodeCheckbox(1), ',1');
  assert.equal(core.encodeCheckbox(0), ',0');
  assert.equal(core.encodeEnum(-9999), ',55537,65535');
  assert.equal(core.encodeEnum(70000), ',4464,1');
  assert.equal(core.encodeText('a"b'), ',0,97,34,98');
  assert.equal(core.encodeText('ff'), ',0,102,102');
  assert.equal(core.encodeText('-42'), ',0,45,52,50');
  assert.equal(core.encodeText('\u00e9'), ',0,233');
  assert.throws(() => core.encodeText('\u20ac'), RangeError);
});

test('cut records and missing terminators are the decoder\'s own error', () => {
  const good = [16, 6, 524, 0, 0, 0, 1, 1, 1, 9999];
  assert.throws(() => core.decodeReply(bytesOf(good.slice(0, 9))), core.ReplyError);
  assert.throws(() => core.decodeReply(bytesOf([...good.slice(0, 9), 1234])), core.ReplyError);
  assert.throws(() => core.decodeReply(bytesOf([16, 2, 524, 0, 1, 9999])), core.ReplyError);
  assert.throws(() => core.decodeReply(new Uint8Array([1, 2, 3])), core.ReplyError);
  assert.deepEqual(core.decodeReply(new Uint8Array(0)), []);
});

test('100000 random replies end with a result or the decoder\'s error', () => {
  let seed = 12345;
  const next = () => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return seed >>> 8;
  };
  const kinds = [1, 2, 10, 11, 12, 13, 14, 15, 16, 17, 20, 22, 25, 99];
  for (let round = 0; round < 100000; round++) {
    const words = [];
    const records = next() % 4;
    for (let r = 0; r < records; r++) {
      const kind = kinds[next() % kinds.length];
      const length = next() % 24;
      words.push(kind, length, next() & 0xffff, next() % 3);
      for (let i = 0; i + 1 < length; i++) words.push(next() % 3 === 0 ? next() & 0xffff : next() % 64);
      if (next() % 8 !== 0) words.push(9999);
    }
    let bytes = bytesOf(words);
    if (next() % 5 === 0) bytes = bytes.subarray(0, next() % (bytes.length + 1));
    try {
      const result = core.decodeReply(bytes);
      assert.ok(Array.isArray(result));
    } catch (e) {
      assert.ok(e instanceof core.ReplyError, `round ${round}: ${e && e.stack}`);
    }
  }
});

test('painters fill the spans of each column', () => {
  const calls = [];
  const ctx = {
    fillRect: (x, y, w, h) => calls.push([ctx.fillStyle, x, y, w, h]),
    set fillStyle(v) { this._s = v; },
    get fillStyle() { return this._s; },
  };
  core.paintMpx(ctx, { width: 2, height: 10, enabled: 1, columns: [[2, 3, 4, 5, 6, 7], [9999, 9999, 9999, 10000, 10000, 10000]] });
  assert.deepEqual(calls.slice(1), [['#305070', 0, 2, 1, 5], ['#5090C0', 0, 3, 1, 3], ['#A0E0FF', 0, 4, 1, 1]]);
});
