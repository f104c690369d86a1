// SPDX-License-Identifier: GPL-3.0-or-later
// The shared client core as Node loads it, and replies built from words. The
// core is the one the configure step writes (CLIENT_CORE), as the pages get it;
// the widget kinds come, as in a page, from the widget script's preamble, and
// the legacy engine finds the core where a page has it, as TessarelCore.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import vm from 'node:vm';

export const require = createRequire(import.meta.url);
export const widgetScript = readFileSync(new URL('../../../web/content/widget-script.js', import.meta.url), 'latin1');
const page = vm.createContext({});
vm.runInContext(`${widgetScript}\nthis.WIDGETTYPE = WIDGETTYPE;`, page);
globalThis.WIDGETTYPE = page.WIDGETTYPE;
export const coreFile = process.env.CLIENT_CORE;
if (!coreFile) throw new Error('CLIENT_CORE names no file');
export const core = require(coreFile);
globalThis.TessarelCore = core;

// Words as the server sends them: little-endian bytes.
export function bytesOf(words) {
  const out = new Uint8Array(words.length * 2);
  words.forEach((w, i) => {
    out[2 * i] = w & 0xff;
    out[2 * i + 1] = (w >> 8) & 0xff;
  });
  return out;
}
