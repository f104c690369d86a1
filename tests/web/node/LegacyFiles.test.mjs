// SPDX-License-Identifier: GPL-3.0-or-later
// Our own files of the legacy frames interface: the images come from their
// generator byte for byte, the about page names the program's libraries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const legacy = join(root, 'web', 'files', 'legacy');
const tool = join(root, 'tools', 'legacy-images', 'make-images.mjs');

function png(name) {
  const b = readFileSync(join(legacy, name));
  assert.equal(b.subarray(1, 4).toString('latin1'), 'PNG', name);
  const width = b.readUInt32BE(16);
  const height = b.readUInt32BE(20);
  let at = 8;
  const data = [];
  while (at < b.length) {
    const length = b.readUInt32BE(at);
    if (b.subarray(at + 4, at + 8).toString('latin1') === 'IDAT') data.push(b.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  // Our own stored blocks must also be what any zlib reads.
  return { width, height, pixels: inflateSync(Buffer.concat(data)) };
}

test('the generator reproduces the committed images', () => {
  const out = mkdtempSync(join(tmpdir(), 'tessarel-images-'));
  try {
    execFileSync(process.execPath, [tool, out]);
    const made = readdirSync(out).sort();
    assert.ok(made.length >= 30);
    for (const name of made) assert.ok(readFileSync(join(out, name)).equals(readFileSync(join(legacy, name))), name);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test('sizes of the images the library lays out', () => {
  const gif = readFileSync(join(legacy, 'web__s.gif'));
  assert.equal(gif.subarray(0, 6).toString('latin1'), 'GIF89a');
  assert.equal(gif.readUInt16LE(6), 1);
  assert.equal(gif.readUInt16LE(8), 1);
  for (const state of ['on', 'off', 'on-disabled', 'off-disabled']) {
    for (const part of ['', '_L', '_M', '_R']) assert.equal(png(`web__widget_${state}${part}.png`).height, 40);
  }
  for (const part of ['_L', '_M', '_R']) {
    assert.equal(png(`web__button${part}.png`).height, 40);
    assert.equal(png(`web__button-disabled${part}.png`).height, 40);
  }
  assert.equal(png('web__widget_on_R.png').width, 31);
  assert.equal(png('web__button_R.png').width, 4);
  for (const name of ['web__sliderbar.png', 'web__sliderback.png', 'web__sliderbar-disabled.png', 'web__sliderback-disabled.png']) {
    assert.equal(png(name).height, 28, name);
  }
  const icon = readFileSync(join(legacy, 'favicon.ico'));
  assert.deepEqual([...icon.subarray(0, 8)], [0, 0, 1, 0, 1, 0, 16, 16]);
});

test('on, off and disabled differ visibly', () => {
  const states = ['on', 'off', 'on-disabled', 'off-disabled'];
  for (const part of ['_M', '_R']) {
    const faces = states.map((s) => png(`web__widget_${s}${part}.png`).pixels);
    for (let i = 0; i < faces.length; i++) {
      for (let j = i + 1; j < faces.length; j++) {
        let difference = 0;
        for (let k = 0; k < faces[i].length; k++) difference += Math.abs(faces[i][k] - faces[j][k]);
        assert.ok(difference / faces[i].length > 4, `${states[i]} vs ${states[j]}${part}`);
      }
    }
  }
});

// main.js, the client core the build writes, is checked in the program's table (LegacyTable_test.cpp).
test('the jQuery name is a stub', () => {
  const stub = readFileSync(join(legacy, 'jquery-1.8.3.min.js'), 'latin1');
  assert.equal(stub.trim().split('\n').length, 1);
  assert.match(stub, /^\/\*.*\*\/\n$/);
});

test('the about page: product, version, licence and every library the program needs', () => {
  const page = readFileSync(join(legacy, 'AboutTessarelEncoder.html'), 'utf8');
  assert.match(page, /Tessarel Encoder/);
  assert.match(page, /Version 4\.0\.1/);
  assert.match(page, /GPL-3\.0-or-later/);
  const binary = process.env.TESSAREL_BINARY;
  assert.ok(binary, 'TESSAREL_BINARY names the built program');
  const dynamic = execFileSync('readelf', ['-d', binary], { encoding: 'utf8' });
  const runtimes = /^(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|ld-linux.*)$/;
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\.so[^\]]*\]/g)].map((m) => m[1]);
  assert.ok(needed.length > 0);
  for (const library of needed) {
    if (runtimes.test(library)) continue;
    assert.ok(page.includes(`${library}.so`), `${library} is not named`);
  }
});

test('the separator page is empty on the page colour', () => {
  const white = readFileSync(join(root, 'web', 'html', 'Velkor', 'white.html'), 'utf8');
  assert.match(white, /background-color:#102030/);
  assert.doesNotMatch(white.replace(/<[^>]*>/g, ''), /\S/);
});
