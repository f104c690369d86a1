#!/usr/bin/env node
// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the images of the legacy frames interface: PNGs of stored deflate
// blocks (own CRC-32 and Adler-32, so the bytes never depend on a zlib), the
// 1x1 spacer GIF and the favicon. Usage: make-images.mjs [folder]
// (default: web/files/legacy beside this tool).
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const crcTable = new Uint32Array(256);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  crcTable[n] = c >>> 0;
}

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function adler32(bytes) {
  let a = 1;
  let b = 0;
  for (const byte of bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

function u32(value) {
  return [(value >>> 24) & 0xff, (value >>> 16) & 0xff, (value >>> 8) & 0xff, value & 0xff];
}

// A zlib stream of stored blocks (at most 65535 bytes each).
function storedZlib(data) {
  const out = [0x78, 0x01];
  for (let at = 0; at < data.length || at === 0; at += 65535) {
    const block = data.subarray(at, Math.min(at + 65535, data.length));
    const last = at + 65535 >= data.length ? 1 : 0;
    out.push(last, block.length & 0xff, block.length >>> 8, ~block.length & 0xff, (~block.length >>> 8) & 0xff);
    for (const b of block) out.push(b);
    if (data.length === 0) break;
  }
  out.push(...u32(adler32(data)));
  return out;
}

function chunk(type, data) {
  const typed = [...Buffer.from(type, 'latin1'), ...data];
  return [...u32(data.length), ...typed, ...u32(crc32(Uint8Array.from(typed)))];
}

// An RGBA PNG; pixel(x, y) returns [r, g, b, a].
export function png(width, height, pixel) {
  const raw = new Uint8Array(height * (1 + 4 * width));
  let i = 0;
  for (let y = 0; y < height; y++) {
    raw[i++] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = pixel(x, y);
      raw[i++] = r;
      raw[i++] = g;
      raw[i++] = b;
      raw[i++] = a;
    }
  }
  const header = [...u32(width), ...u32(height), 8, 6, 0, 0, 0];
  return Uint8Array.from([
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,
    ...chunk('IHDR', header),
    ...chunk('IDAT', storedZlib(raw)),
    ...chunk('IEND', []),
  ]);
}

const solid = (r, g, b, a = 255) => () => [r, g, b, a];
const mix = (c1, c2, t) => c1.map((v, k) => Math.round(v + (c2[k] - v) * t));

// Vertical shading from top to bottom colour.
const shaded = (top, bottom, height) => (x, y) => [...mix(top, bottom, height > 1 ? y / (height - 1) : 0), 255];

// The switch and button faces: 40 px high, a rounded body with a light rim.
const kFaces = {
  on: { top: [90, 200, 110], bottom: [30, 120, 50] },
  off: { top: [150, 158, 166], bottom: [80, 88, 96] },
  'on-disabled': { top: [88, 110, 92], bottom: [60, 74, 62] },
  'off-disabled': { top: [92, 96, 100], bottom: [62, 64, 68] },
  button: { top: [110, 160, 220], bottom: [40, 80, 140] },
  'button-disabled': { top: [96, 100, 104], bottom: [64, 66, 70] },
};

function facePixel(face, width, part) {
  const height = 40;
  const body = shaded(face.top, face.bottom, height);
  return (x, y) => {
    const edgeY = y < 2 || y >= height - 2;
    const leftCap = part === 'L' && x < 2;
    const rightCap = part === 'R' && x >= width - 2;
    if (leftCap || rightCap) return [0, 0, 0, 0];
    if (edgeY) return [20, 28, 36, 255];
    // The knob of a switch sits in its right piece.
    if (part === 'R' && face.knob !== undefined && x >= 4 && x < width - 5 && y >= 6 && y < height - 6) {
      return face.knob;
    }
    return body(x, y);
  };
}

function switchImages(name, face, knob) {
  const withKnob = { ...face, knob };
  return {
    [`web__widget_${name}.png`]: png(64, 40, facePixel(face, 64, 'M')),
    [`web__widget_${name}_L.png`]: png(4, 40, facePixel(face, 4, 'L')),
    [`web__widget_${name}_M.png`]: png(16, 40, facePixel(face, 16, 'M')),
    [`web__widget_${name}_R.png`]: png(31, 40, facePixel(withKnob, 31, 'R')),
  };
}

// A small triangle pointing right (closed) or down (opened).
function arrow(down) {
  return png(16, 16, (x, y) => {
    const inside = down ? y >= 4 && y <= 11 && Math.abs(x - 7.5) <= (11 - y) : x >= 4 && x <= 11 && Math.abs(y - 7.5) <= (11 - x);
    return inside ? [230, 235, 240, 255] : [0, 0, 0, 0];
  });
}

// The start frame's picture: three waves over the page colour.
function harmovane() {
  const width = 160;
  const height = 80;
  return png(width, height, (x, y) => {
    const waves = [
      [0.06, 24, [80, 160, 230]],
      [0.11, 16, [90, 210, 120]],
      [0.17, 10, [230, 190, 80]],
    ];
    for (const [k, amplitude, colour] of waves) {
      const centre = height / 2 + amplitude * Math.sin(k * x);
      if (Math.abs(y - centre) < 1.5) return [...colour, 255];
    }
    return [16, 32, 48, 255];
  });
}

// 1x1 transparent GIF.
const spacerGif = Uint8Array.from([
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
  0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
  0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
]);

// A 16x16 icon holding one PNG image.
function favicon() {
  const image = png(16, 16, (x, y) => {
    const dx = x - 7.5;
    const dy = y - 7.5;
    const r = Math.sqrt(dx * dx + dy * dy);
    if (r > 7.5) return [0, 0, 0, 0];
    const wave = Math.abs(dy - 3 * Math.sin(x * 0.8)) < 1.2;
    return wave ? [240, 240, 240, 255] : [32, 96, 160, 255];
  });
  const header = [0, 0, 1, 0, 1, 0];
  const size = image.length;
  const entry = [16, 16, 0, 0, 1, 0, 32, 0, size & 0xff, (size >>> 8) & 0xff, (size >>> 16) & 0xff, size >>> 24, 22, 0, 0, 0];
  return Uint8Array.from([...header, ...entry, ...image]);
}

export function legacyImages() {
  const sliderBack = (colour) => (x, y) => (y >= 12 && y < 16 ? [...colour, 255] : [0, 0, 0, 0]);
  const sliderBar = (top, bottom) => (x, y) => (y >= 6 && y < 22 ? [...mix(top, bottom, (y - 6) / 15), 255] : [0, 0, 0, 0]);
  return {
    'web__bg_container.png': png(8, 8, solid(32, 48, 64)),
    'web__bg_containerHeader.png': png(8, 19, shaded([216, 224, 232], [160, 172, 184], 19)),
    'web__bg_small.png': png(8, 8, solid(16, 32, 48)),
    'web__s.gif': spacerGif,
    'web__sliderback.png': png(64, 28, sliderBack([120, 140, 160])),
    'web__sliderback-disabled.png': png(64, 28, sliderBack([70, 76, 82])),
    'web__sliderbar.png': png(64, 28, sliderBar([120, 180, 240], [40, 100, 180])),
    'web__sliderbar-disabled.png': png(64, 28, sliderBar([110, 116, 122], [70, 74, 78])),
    ...switchImages('off', kFaces.off, [210, 214, 218, 255]),
    ...switchImages('off-disabled', kFaces['off-disabled'], [120, 122, 124, 255]),
    ...switchImages('on', kFaces.on, [240, 250, 240, 255]),
    ...switchImages('on-disabled', kFaces['on-disabled'], [140, 150, 142, 255]),
    'web__widget_panel2.png': png(8, 8, solid(40, 58, 76)),
    'web__widget_closed.png': arrow(false),
    'web__widget_opened.png': arrow(true),
    'web__widget_empty.png': png(8, 8, solid(36, 44, 52)),
    'web__subselection_headerselected.png': png(8, 21, shaded([208, 224, 240], [168, 188, 208], 21)),
    'web__subselection_headernotselected.png': png(8, 21, shaded([40, 60, 80], [24, 40, 56], 21)),
    'web__button_L.png': png(4, 40, facePixel(kFaces.button, 4, 'L')),
    'web__button_M.png': png(16, 40, facePixel(kFaces.button, 16, 'M')),
    'web__button_R.png': png(4, 40, facePixel(kFaces.button, 4, 'R')),
    'web__button-disabled_L.png': png(4, 40, facePixel(kFaces['button-disabled'], 4, 'L')),
    'web__button-disabled_M.png': png(16, 40, facePixel(kFaces['button-disabled'], 16, 'M')),
    'web__button-disabled_R.png': png(4, 40, facePixel(kFaces['button-disabled'], 4, 'R')),
    'harmovane.png': harmovane(),
    'favicon.ico': favicon(),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const here = dirname(fileURLToPath(import.meta.url));
  const folder = process.argv[2] ?? join(here, '..', '..', 'web', 'files', 'legacy');
  mkdirSync(folder, { recursive: true });
  for (const [name, bytes] of Object.entries(legacyImages())) writeFileSync(join(folder, name), bytes);
}
