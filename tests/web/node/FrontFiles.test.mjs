// SPDX-License-Identifier: GPL-3.0-or-later
// The front end's files as the program carries them: exactly the seven the
// pages use, nothing fetched from outside the site, no npm package, scripts
// that parse, and a layout of UTF-8 JSON with two-space indentation. The
// program's script is its parts (web/files/front-script) and the parts of the
// parameter ids and the shared values that the build writes (FRONT_SCRIPT_IDS,
// FRONT_SCRIPT_VALUES) put end to end in name order; its layout.json is the one
// the build writes (FRONT_LAYOUT) from web/files/layout/layout.json, its
// js/encoding.js the client core the build writes (CLIENT_CORE).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { basename, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../../web/files/front/', import.meta.url));
const partsFolder = fileURLToPath(new URL('../../../web/files/front-script/', import.meta.url));
const idsPart = process.env.FRONT_SCRIPT_IDS;
const valuesPart = process.env.FRONT_SCRIPT_VALUES;
const builtLayout = process.env.FRONT_LAYOUT;
const builtCore = process.env.CLIENT_CORE;
assert.ok(idsPart && valuesPart && builtLayout && builtCore,
  'FRONT_SCRIPT_IDS, FRONT_SCRIPT_VALUES, FRONT_LAYOUT or CLIENT_CORE names no file');
const layoutTemplate = fileURLToPath(new URL('../../../web/files/layout/layout.json', import.meta.url));
const written = readdirSync(partsFolder).map((name) => join(partsFolder, name));
const parts = [...written, idsPart, valuesPart].sort((a, b) => (basename(a) < basename(b) ? -1 : 1));
const BUILT = {
  'js/dynamic-min.js': () => parts.map((path) => readFileSync(path, 'utf8')).join(''),
  'layout.json': () => readFileSync(builtLayout, 'utf8'),
  'js/encoding.js': () => readFileSync(builtCore, 'utf8'),
};
const textOf = (name) => (BUILT[name] ? BUILT[name]() : readFileSync(join(root, name), 'utf8'));

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [relative(root, path)];
  });
}

const SCRIPTS = ['js/dynamic-min.js', 'js/encoding.js', 'js/objectsloader-min.js'];

test('exactly the seven files the pages and routes use', () => {
  assert.deepEqual([...files(root), ...Object.keys(BUILT)].sort(), ['css/styles.css', 'images/logo.svg',
    'index.html', ...SCRIPTS, 'layout.json'].sort());
});

test('no file refers to an address outside the site or to an npm package', () => {
  for (const name of [...files(root), ...Object.keys(BUILT)]) {
    const text = textOf(name);
    // The SVG namespace names no address that is fetched.
    const outside = text.replaceAll('http://www.w3.org/2000/svg', '')
      .match(/\b(?:https?|wss?|ftp):\/\/[^\s'"]+|(?:src|href|action)\s*=\s*["']\/\/[^"']*|url\(\s*['"]?(?:https?:)?\/\//gi);
    assert.equal(outside, null, `${name}: ${outside}`);
    assert.ok(!/node_modules|\brequire\(|^\s*import\s/m.test(text), `${name} loads a package`);
  }
});

test('the scripts put server texts in as text, never as markup', () => {
  for (const name of SCRIPTS) {
    const text = textOf(name);
    assert.ok(!/innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/.test(text), name);
  }
});

test('the three scripts parse', () => {
  for (const name of SCRIPTS) {
    execFileSync(process.execPath, ['--check', '-'], { input: textOf(name), stdio: ['pipe', 'inherit', 'inherit'] });
  }
});

test('layout.json and its template are UTF-8 JSON with two-space indentation', () => {
  for (const text of [textOf('layout.json'), readFileSync(layoutTemplate, 'utf8')]) {
    assert.equal(JSON.stringify(JSON.parse(text), null, 2) + '\n', text);
  }
});

// The ids as params/ParamIds.h declares them, read here on their own.
const idsHeader = readFileSync(new URL('../../../params/ParamIds.h', import.meta.url), 'utf8');
const declared = [...idsHeader.matchAll(/^inline constexpr int (k\w+) = (\d+);/gm)].map((m) => [m[1], Number(m[2])]);

test('the script knows each parameter id by its name in params/ParamIds.h, and no part copies one', () => {
  assert.ok(declared.length > 50, `${declared.length} ids read`);
  const script = textOf('js/dynamic-min.js');
  for (const [name, id] of declared) assert.ok(script.includes(`  var ${name} = ${id};\n`), name);
  assert.equal(script.indexOf('(function () {') < script.indexOf('var kActiveOutputs'), true, 'ids outside the closure');
  const ids = new Set(declared.map(([, id]) => id));
  for (const path of written) {
    const copies = [...readFileSync(path, 'utf8').matchAll(/\b\d{3,5}\b/g)].map(Number).filter((n) => ids.has(n));
    assert.deepEqual(copies, [], `${basename(path)} copies ids`);
  }
});

// A header's integer constant, read here on its own.
function constantOf(header, name) {
  const text = readFileSync(new URL(`../../../${header}`, import.meta.url), 'utf8');
  const found = [...text.matchAll(new RegExp(`^\\s*(?:inline |static )?constexpr \\w+ ${name} = (-?\\d+);`, 'gm'))];
  assert.equal(found.length, 1, `${name} in ${header}`);
  return Number(found[0][1]);
}

test('the script holds each value it shares with the program as that header gives it', () => {
  const script = textOf('js/dynamic-min.js');
  const shared = [
    ['kDestinationRows', 'params/DestinationRows.h', 'kRows'],
    ['kSilentDbfs', 'pipeline/DemodulatingAudioSource.h', 'kSilentDbfs'],
    ['kSilentSeconds', 'pipeline/DemodulatingAudioSource.h', 'kSilentSeconds'],
    ['kMaxGroupBlocks', 'transport/ErasureCode.h', 'kMaxBlocks'],
  ];
  for (const [name, header, cppName] of shared) {
    assert.ok(script.includes(`  var ${name} = ${constantOf(header, cppName)};\n`), name);
  }
  assert.equal(script.indexOf('(function () {') < script.indexOf('var kDestinationRows'), true, 'values outside the closure');
});

test('the layout lists the rows of params/DestinationRows.h, each one id above the row before', () => {
  const template = JSON.parse(readFileSync(layoutTemplate, 'utf8'));
  assert.equal(template.contents[0].contents[2].widgets[1].group.widgets.length, 1, 'the template writes out one row');
  const list = JSON.parse(textOf('layout.json')).contents[0].contents[2].widgets[1].group;
  assert.equal(list.widgets.length, constantOf('params/DestinationRows.h', 'kRows'));
  const first = ['kDestinationInsert', 'kDestinationDelete', 'kDestinationOn', 'kDestinationHost', 'kDestinationPort',
    'kDestinationNic'].map((name) => new Map(declared).get(name));
  list.widgets.forEach((row, n) => {
    assert.deepEqual([row.addWidget, row.deleteWidget, ...row.widgets.map((w) => w.widget)], first.map((id) => id + n),
      `row ${n}`);
  });
});
