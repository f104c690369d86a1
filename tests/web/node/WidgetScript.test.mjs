// SPDX-License-Identifier: GPL-3.0-or-later
// The widget script in Node's vm: the whole script of the real tree defines
// WIDGET as the parameters say; its element section alone calls the Add*
// functions once per element, in display order, with the expected arguments;
// a tree of awkward texts gives a script whose literals hold those texts
// exactly. WIDGET_SCRIPT_TOOL writes the files.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import vm from 'node:vm';

const tool = process.env.WIDGET_SCRIPT_TOOL;
let folder;
// Scripts are ISO-8859-1: one byte, one character.
const script = (name) => readFileSync(join(folder, name), 'latin1');
const expected = (name) => JSON.parse(readFileSync(join(folder, name), 'utf8'));

before(() => {
  assert.ok(tool, 'WIDGET_SCRIPT_TOOL is not set');
  folder = mkdtempSync(join(tmpdir(), 'tessarel-widget-script-'));
  execFileSync(tool, [folder], { stdio: ['ignore', 'ignore', 'inherit'] });
  process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
});

// Runs a script in a fresh context and returns its WIDGET and WIDGETTYPE.
function run(text) {
  const context = vm.createContext({});
  vm.runInContext(text + '\nthis.WIDGET = WIDGET; this.WIDGETTYPE = WIDGETTYPE;', context);
  return context;
}

function nodeCheck(text) {
  const file = join(folder, 'check.js');
  writeFileSync(file, Buffer.from(text, 'latin1'));
  execFileSync(process.execPath, ['--check', file], { stdio: 'inherit' });
}

// Plain copies, so that values from the script's context compare by content.
const plain = (value) => JSON.parse(JSON.stringify(value));

function checkWidget(widget, e, WIDGETTYPE) {
  const where = `element ${e.id}`;
  assert.ok(widget, `${where} is not declared`);
  assert.equal(widget.type, WIDGETTYPE[e.kind], `${where}: type`);
  assert.equal(widget.enabled, e.enabled, `${where}: enabled`);
  assert.equal(widget.editable, e.editable, `${where}: editable`);
  assert.deepEqual(plain(widget.text.label), e.labels, `${where}: labels`);
  assert.deepEqual(plain(widget.text.value), e.values, `${where}: values`);
  if ('value' in e) assert.equal(widget.value, e.value, `${where}: value`);
  if ('max_len' in e) assert.equal(widget.max_len, e.max_len, `${where}: max_len`);
  if ('is_password' in e) assert.equal(widget.is_password, e.is_password, `${where}: is_password`);
  if ('options' in e) assert.deepEqual(plain(widget.options), e.options, `${where}: options`);
  if ('steps' in e) assert.ok(Math.abs(widget.steps - e.steps) <= 0.05, `${where}: steps ${widget.steps}`);
  if ('canvas_max_width' in e) assert.equal(widget.canvas_max_width, e.canvas_max_width, `${where}: canvas`);
  if ('errors_length' in e) assert.equal(widget.errors.length, e.errors_length, `${where}: errors`);
}

test('the whole script of the real tree defines every element and its help', () => {
  const whole = script('preamble.js') + script('elements.js');
  nodeCheck(whole);
  const { WIDGET, WIDGETTYPE } = run(whole);
  const { elements, help } = expected('expected.json');
  assert.ok(elements.length > 600);
  for (const e of elements) checkWidget(WIDGET[e.id], e, WIDGETTYPE);

  const withHelp = Object.keys(WIDGET).filter((id) => WIDGET[id] && 'help' in WIDGET[id]);
  assert.equal(withHelp.length, 48);
  assert.deepEqual(withHelp.sort(), Object.keys(help).sort());
  for (const id of withHelp) assert.equal(WIDGET[id].help, help[id], `help of ${id}`);
  // Nothing is declared that the tree does not hold.
  const declared = Object.keys(WIDGET).filter((id) => WIDGET[id] !== undefined);
  assert.deepEqual(declared.map(Number).sort((a, b) => a - b), elements.map((e) => e.id).sort((a, b) => a - b));
});

test('the element section alone: one call per element, in order, with its arguments', () => {
  const calls = [];
  const context = vm.createContext({});
  // WIDGETTYPE from the preamble, the functions as recording stubs.
  vm.runInContext(script('preamble.js').split('var WIDGET = [];')[0], context);
  context.WIDGET = [];
  const record = (fn, names) =>
    function (...args) {
      const call = { fn };
      names.forEach((name, i) => (call[name] = args[i]));
      calls.push(call);
      context.WIDGET[args[0]] = context.WIDGET[args[0]] ?? {};
    };
  const head = ['id', 'enabled', 'labels', 'value_texts'];
  context.AddWidget = record('AddWidget', [...head, 'zoomable', 'editable']);
  context.AddSlider = record('AddSlider', [...head, 'editable', 'number', 'position', 'saved', 'steps']);
  context.AddBool = record('AddBool', [...head, 'editable', 'value', 'is_switch', 'show_inverted']);
  context.AddEnum = record('AddEnum', [...head, 'value', 'options', 'type_action2']);
  context.AddEnumPreset = record('AddEnumPreset', [...head, 'value', 'options', 'type_action2']);
  context.AddButton = record('AddButton', head);
  context.AddHeader = record('AddHeader', head);
  context.AddString = record('AddString', [...head, 'editable', 'is_password', 'value', 'max_len']);
  context.AddHex = record('AddHex', [...head, 'editable', 'value', 'max_len']);
  context.AddDec = record('AddDec', [...head, 'editable', 'value', 'max_len']);
  context.AddDisplayOne = record('AddDisplayOne', [...head, 'color']);
  context.AddDisplayTwo = record('AddDisplayTwo', [...head, 'color']);
  context.AddDisplayDbs = record('AddDisplayDbs', ['id', 'enabled', 'range', 'top']);
  context.AddLink = record('AddLink', [...head, 'url', 'is_upload']);
  vm.runInContext(script('elements.js'), context);

  const { elements } = expected('expected.json');
  assert.deepEqual(calls.map((c) => c.id), elements.map((e) => e.id), 'ids in display order, each once');
  elements.forEach((e, i) => {
    const call = calls[i];
    const where = `element ${e.id}`;
    assert.equal(call.fn, e.fn, `${where}: function`);
    assert.equal(call.enabled, e.enabled, `${where}: enabled`);
    assert.deepEqual(plain(call.labels), e.labels, `${where}: labels`);
    assert.deepEqual(plain(call.value_texts), e.values, `${where}: values`);
    if (call.fn !== 'AddEnum' && 'editable' in call) assert.equal(call.editable, e.editable, `${where}: editable`);
    if (call.fn === 'AddBool') {
      assert.equal(call.value, e.value, `${where}: value`);
      assert.equal(call.is_switch !== 0, e.kind === 'BOOL_SWITCH', `${where}: switch`);
      assert.equal(call.show_inverted, 0);
    }
    if ('max_len' in e) assert.equal(call.max_len, e.max_len, `${where}: max_len`);
    if ('options' in e) assert.deepEqual(plain(call.options), e.options, `${where}: options`);
    if (call.fn === 'AddEnum') {
      assert.equal(call.value, e.value, `${where}: value`);
      assert.equal(call.type_action2, 0);
    }
    if (call.fn === 'AddString' || call.fn === 'AddDec') assert.equal(call.value, e.value, `${where}: value`);
    if (call.fn === 'AddString') assert.equal(call.is_password, e.is_password, `${where}: is_password`);
  });
});

test('awkward texts arrive exactly, in a script that parses', () => {
  const whole = script('faults.js');
  nodeCheck(whole);
  const { WIDGET, WIDGETTYPE } = run(whole);
  const { elements } = expected('faults.json');
  for (const e of elements) checkWidget(WIDGET[e.id], e, WIDGETTYPE);

  const labels = plain(WIDGET[100].options).map((o) => o.t);
  assert.deepEqual(labels.slice(0, 7), ['a\nb', 'c\rd', 'e\tf', 'g"h', 'i\\j', 'k\u00b5l', '</script>']);
  assert.equal(labels[7], 'x\ty"z\\\u00b5</script> (not detected)');
  assert.equal(WIDGET[101].value, 't\tu"v\\w\u0001\u007f\u00b5</script>');
  assert.equal(WIDGET[102].options.length, 200);
  assert.ok(WIDGET[103].options.map((o) => o.t).join('').length >= 70000);
  assert.equal(WIDGET[104].value, '"'.repeat(1024));
  assert.deepEqual(plain(WIDGET[105].text.label), ['"'.repeat(64), '"'.repeat(64), '"'.repeat(64)]);
  assert.equal(WIDGET[106].value, '');
  assert.equal(WIDGET[106].is_password, true);
  assert.equal(WIDGET[107].text.label[0], 'T\tq"b\\s\u00b5</script>\r\n');
  assert.equal(WIDGET[107].text.value[0], 'v\u0002');
});
