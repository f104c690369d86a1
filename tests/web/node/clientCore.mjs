// SPDX-License-Identifier: GPL-3.0-or-later
// The shared client core as Node loads it, and replies built from words. The
// widget kinds come, as in a page, from the widget script's preamble.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import vm from 'node:vm';

export const require = createRequire(import.meta.url);
export const widgetScript = readFileSync(new URL('../../../web/content/widget-script.js', import.meta.url), 'latin1');
const page = vm.createContext({});
vm.runInContext(`${widgetScript}\nthis.WIDGETTYPE = WIDGETTYPE;`, page);
globalThis.WIDGETTYPE = page.WIDGETTYPE;
export const core = require('../../../web/files/shared/client-core.js');

// Words as the server sends them: little-endian bytes.
export function bytesOf(words) {
  const out = new Uint8Array(words.length * 2);
  words.forEach((w, i) => {
    out[2 * i] = w & 0xff;
    out[2 * i + 1] = (w >> 8) & 0xff;
  });
  return out;
}
