// SPDX-License-Identifier: GPL-3.0-or-later
// The browser front end: navigation and pages built from /layout.json, one
// view per widget of the widget script, kept current by the update client.
// Every text from the server goes in as text, never as markup.
(function () {
  'use strict';
  var core = window.TessarelCore;
  var loader = window.TessarelLoader;
  var prefix = loader.prefix;
  var WIDGET = window.WIDGET;
  var TYPE = window.WIDGETTYPE;
  var SVG = 'http://www.w3.org/2000/svg';

  var WAVE_MAX_COLUMNS = 2048;
  var MPX_MAX_COLUMNS = 1024;
  var DISPLAY_HEIGHT = 200;

  var level = 0;
  var layout = null;
  var navViews = [];
  var pageViews = [];
  var rows = [];
  var viewCounts = {};
  var byKey = {};
  var buttonCounter = 0;  // one counter for every button of the page, from 1
  var elementCounter = 0;  // ids that tie a control to its help text or its refusal note
  var ADVANCED_KEY = 'tessarel-advanced';

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A few named entities appear in help texts; they become their characters.
  var ENTITIES = { nbsp: '\u00a0', amp: '&', lt: '<', gt: '>', quot: '"', apos: '\'', ldquo: '\u201c',
    rdquo: '\u201d', lsquo: '\u2018', rsquo: '\u2019', mdash: '\u2014', ndash: '\u2013', micro: '\u00b5' };
  function plainText(text) {
    return core.recodeLatin1(text).replace(/&([a-z]+);/g, function (all, name) {
      return Object.prototype.hasOwnProperty.call(ENTITIES, name) ? ENTITIES[name] : all;
    });
  }

  function labelOf(id) {
    var w = WIDGET[id];
    return w && w.text && w.text.label ? core.recodeLatin1(w.text.label[0]) : '';
  }

  function valueTextOf(id) {
    var w = WIDGET[id];
    return w && w.text && w.text.value ? core.recodeLatin1(w.text.value[0]) : '';
  }

  function icon(paths, className) {
    var svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', '18');
    svg.setAttribute('height', '18');
    svg.setAttribute('aria-hidden', 'true');
    if (className) svg.setAttribute('class', className);
    paths.forEach(function (d) {
      var p = document.createElementNS(SVG, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    });
    return svg;
  }
  var ICONS = {
    info: ['M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 15h-2v-6h2zm0-8h-2V7h2z'],
    bell: ['M12 22a2 2 0 0 0 2-2h-4a2 2 0 0 0 2 2zm6-6V11a6 6 0 0 0-5-5.9V4a1 1 0 0 0-2 0v1.1A6 6 0 0 0 6 11v5l-2 2v1h16v-1z'],
    satellite: ['M4.9 3.5l3.5 3.5-1.4 1.4-3.5-3.5zM14 9l1.4 1.4-4.2 4.2L9.8 13.2zM15.5 15.1l3.5 3.5-1.4 1.4-3.5-3.5z',
      'M19 13a6 6 0 0 1-6 6v-2a4 4 0 0 0 4-4zm3 0a9 9 0 0 1-9 9v-2a7 7 0 0 0 7-7z'],
    close: ['M6.4 5L12 10.6 17.6 5 19 6.4 13.4 12 19 17.6 17.6 19 12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z'],
  };

  // A view registers under (id, view); the view counts the same id on the page from 0.
  function register(view, list) {
    view.index = viewCounts[view.id] || 0;
    viewCounts[view.id] = view.index + 1;
    view.forced = true;
    view.change = '';
    view.width = view.width || 0;
    view.height = view.height || 0;
    view.root.setAttribute('data-widget', String(view.id));
    view.root.setAttribute('data-view', String(view.index));
    byKey[view.id + ':' + view.index] = view;
    list.push(view);
    return view;
  }

  function setState(view, enabled, active) {
    view.enabled = !!enabled;
    view.active = !!active;
    view.root.classList.toggle('tz-disabled', !enabled);
    view.root.hidden = !active;
    (view.inputs || []).forEach(function (input) {
      input.disabled = !enabled;
    });
  }

  function nextElementId(kind) {
    elementCounter++;
    return 'tz-' + kind + '-' + elementCounter;
  }

  // The name an item shows: the layout's label where the widget has none.
  function nameOf(id, options) {
    return (options && options.label) || labelOf(id);
  }

  // The label line of an item, with the help text behind an info button.
  function itemFrame(id, className, options) {
    var root = el('div', 'tz-item ' + (className || ''));
    var head = el('div', 'tz-label');
    var name = el('span', 'tz-name', nameOf(id, options));
    head.appendChild(name);
    var help = WIDGET[id] && WIDGET[id].help;
    if (help) {
      var button = el('button', 'tz-info');
      button.type = 'button';
      button.title = 'Help: ' + nameOf(id, options);
      button.setAttribute('aria-label', button.title);
      button.setAttribute('aria-expanded', 'false');
      button.appendChild(icon(ICONS.info));
      var text = el('p', 'tz-help', plainText(help));
      text.id = nextElementId('help');
      button.setAttribute('aria-controls', text.id);
      text.hidden = true;
      button.addEventListener('click', function () {
        text.hidden = !text.hidden;
        button.setAttribute('aria-expanded', String(!text.hidden));
      });
      head.appendChild(button);
      root.appendChild(head);
      var control = el('div', 'tz-control');
      root.appendChild(control);
      root.appendChild(text);
      return { root: root, control: control };
    }
    root.appendChild(head);
    var body = el('div', 'tz-control');
    root.appendChild(body);
    return { root: root, control: body };
  }

  // A short note under a control for a value refused or changed; the control
  // is marked invalid and described by it while it shows.
  function refusalNote(control, input) {
    var note = el('span', 'tz-refusal');
    note.id = nextElementId('refusal');
    note.setAttribute('aria-live', 'polite');
    control.appendChild(note);
    return {
      show: function (text) {
        note.textContent = text;
        note.classList.remove('tz-hint');
        input.setAttribute('aria-invalid', 'true');
        input.setAttribute('aria-describedby', note.id);
      },
      clear: function () {
        note.textContent = '';
        note.classList.remove('tz-hint');
        input.removeAttribute('aria-invalid');
        input.removeAttribute('aria-describedby');
      },
      // A note that is no refusal: the control stays valid.
      hint: function (text) {
        note.textContent = text;
        note.classList.toggle('tz-hint', !!text);
        input.removeAttribute('aria-invalid');
        if (text) input.setAttribute('aria-describedby', note.id);
        else input.removeAttribute('aria-describedby');
      },
      // A verdict on a value sent: a number stored as typed but shown shorter is no fault.
      verdict: function (text) {
        if (/^Stored as .* \(shown as .*\)$/.test(text)) this.hint(text);
        else this.show(text);
      },
    };
  }

  // What a change would stop, asked before it goes out: `view.ask(value)` gives
  // the question, or '' when nothing goes off air. True when the change may go.
  function mayChange(view, value) {
    var question = view.ask ? view.ask(value) : '';
    return !question || window.confirm(question);
  }

  // Toasts shown at once, the newest kept: a column of seventy ran off the screen.
  var MAX_TOASTS = 3;

  // Keys that move a select or a slider: they choose, Enter or leaving the control applies.
  var MOVING_KEYS = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End'];
  // Makes `control` commit on a deliberate act: a pick with the pointer at once, a
  // choice made with the keys on Enter or when the focus leaves. `commit()` sends
  // the control's value; `restore()` shows the stored one again (Escape).
  function deliberate(control, commit, restore) {
    var keyed = false;
    var waiting = false;
    control.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && waiting) {
        waiting = false;
        keyed = false;
        commit();
      } else if (event.key === 'Escape' && waiting) {
        waiting = false;
        keyed = false;
        restore();
      } else if (MOVING_KEYS.indexOf(event.key) >= 0 || (event.key.length === 1 && control.tagName === 'SELECT')) {
        keyed = true;
      }
    });
    control.addEventListener('change', function () {
      if (keyed) {
        waiting = true;
        return;
      }
      commit();
    });
    control.addEventListener('blur', function () {
      keyed = false;
      if (!waiting) return;
      waiting = false;
      commit();
    });
    return {
      waiting: function () {
        return waiting;
      },
    };
  }

  function rangeText(options) {
    return options && options.min !== undefined && options.max !== undefined ? options.min + '-' + options.max : '';
  }

  function outOfRange(number, options) {
    return !!options && ((options.min !== undefined && number < options.min) ||
      (options.max !== undefined && number > options.max));
  }

  // What is wrong with a typed text before it is sent, or '' when nothing is.
  // Decimal fields take digits, sliders a number; ranges and formats come from the layout.
  var HOST_TEXT = /^[A-Za-z0-9._:%-]*$/;
  var KEY_TEXT = /^[0-9A-Fa-f]{32}$/;
  // `text` is the whole text as typed, blanks around it already trimmed; `longest` is the
  // field's limit in bytes (0: none): a longer text is refused, never cut.
  function entryFault(kind, text, options, longest) {
    options = options || {};
    if (kind === 'decimal' || kind === 'number') {
      var pattern = kind === 'decimal' ? /^\d+$/ : /^-?\d+(\.\d+)?$/;
      var range = rangeText(options) || (kind === 'decimal' && longest > 0 ? '0-' + (Math.pow(10, longest) - 1) : '');
      if (!pattern.test(text) || outOfRange(Number(text), options) || (kind === 'decimal' && longest > 0 &&
        text.length > longest && !rangeText(options))) {
        return range ? range + unitText(options) : (kind === 'decimal' ? 'digits only' : 'a number');
      }
      return '';
    }
    if (options.format === 'host' && !HOST_TEXT.test(text)) return 'letters, digits and . - : only';
    if (options.format === 'key' && text !== '' && !KEY_TEXT.test(text)) return '32 hexadecimal digits';
    var bytes = new TextEncoder().encode(text).length;
    if (longest > 0 && bytes > longest) return 'at most ' + longest + ' characters (' + bytes + ' typed)';
    return '';
  }

  // The unit the layout gives a number, with its blank: ' dB', ' s'; '' without.
  function unitText(options) {
    return options && options.unit ? ' ' + options.unit : '';
  }

  // A number read back that differs from the one sent: refused (the old one kept) or changed.
  // A number shown with fewer decimals than typed is stored as typed: the note says so.
  function verdictText(sent, before, stored, options) {
    var range = rangeText(options);
    var unit = unitText(options);
    var decimals = (stored.split('.')[1] || '').length;
    if (/^-?\d+(\.\d+)?$/.test(stored) && Number(Number(sent).toFixed(decimals)) === Number(stored)) {
      return 'Stored as ' + sent + unit + ' (shown as ' + stored + unit + ')';
    }
    if (stored === before) return '\u201c' + sent + '\u201d refused' + (range ? ': ' + range + unit : '');
    return 'Stored as ' + stored + unit + (range ? ' (' + range + unit + ')' : '');
  }

  // A slider whose range has no width shows its value as a read-only number.
  function makeReadout(id, options) {
    var w = WIDGET[id];
    var f = itemFrame(id, 'tz-readout', options);
    var out = el('output', 'tz-readout-value', core.recodeLatin1(w.text.value_number || ''));
    out.setAttribute('aria-label', nameOf(id, options));
    f.control.appendChild(out);
    var view = { id: id, root: f.root };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      out.textContent = r.numberText;
    };
    return view;
  }

  function makeSlider(id, options) {
    var w = WIDGET[id];
    if (!(Number(w.steps) > 0)) return makeReadout(id, options);
    var f = itemFrame(id, 'tz-slider', options);
    var track = el('div', 'tz-track');
    var range = el('input');
    range.type = 'range';
    range.min = '0';
    range.step = '1';
    range.max = String(Math.max(1, Math.round(w.steps || 1)));
    range.setAttribute('aria-label', nameOf(id, options));
    range.setAttribute('aria-valuetext', valueTextOf(id) + unitText(options));
    var saved = el('span', 'tz-saved');
    track.appendChild(range);
    track.appendChild(saved);
    var number = el('input', 'tz-number');
    number.type = 'text';
    number.size = 8;
    number.setAttribute('aria-label', labelOf(id));
    // The unit goes with the value it belongs to: "0.0 dB", not "dB 0.0".
    var text = el('span', 'tz-value', valueTextOf(id) + unitText(options));
    f.control.appendChild(track);
    f.control.appendChild(number);
    f.control.appendChild(text);
    // The level the gain acts on, as the top bar shows it.
    if (options && options.metering) f.control.appendChild(el('span', 'tz-metering'));
    var refusal = refusalNote(f.control, number);
    var view = { id: id, root: f.root, inputs: [range, number], steps: Number(w.steps) || 0, editing: false };
    var stored = core.recodeLatin1(w.text.value_number || '');
    var typed = null;  // a typed number on its way: { text, before, sent }
    var cancelling = false;
    range.value = String(Math.round((Number(w.value) || 0) * view.steps));
    // The layout's range is the value's; a field that shows the value plus what the
    // program adds ("Limit rate below": the stream's rate and the margin) is checked,
    // and its refusals said, in the figure it shows.
    var shown = options;
    function follow(numberText, position, steps) {
      if (!options || !options.offsetShown || !(steps > 0)) return;
      var offset = Number(numberText) - (options.min + (position * (options.max - options.min)) / steps);
      if (isNaN(offset)) return;
      offset = Math.round(offset);
      shown = { min: options.min + offset, max: options.max + offset, unit: options.unit };
    }
    follow(stored, Number(range.value), view.steps);
    number.value = stored;
    var lastPosition = range.value;
    var rangeChoice = deliberate(range, function () {
      if (view.steps > 0 && range.value !== lastPosition) {
        view.change = core.encodeSlider(Number(range.value) / view.steps, view.steps);
      }
    }, function () {
      range.value = lastPosition;
    });
    number.addEventListener('focus', function () {
      view.editing = true;
    });
    number.addEventListener('blur', function () {
      view.editing = false;
    });
    function commit() {
      if (cancelling || number.value === stored) return;
      var fault = entryFault('number', number.value.trim(), shown);
      if (fault) {
        refusal.show('\u201c' + number.value + '\u201d refused: ' + fault);
        number.value = stored;
        return;
      }
      refusal.clear();
      view.change = core.encodeSliderText(number.value.trim());
      // The reply to this entry shows what was stored.
      view.forced = true;
      typed = { text: number.value.trim(), before: stored, sent: false };
    }
    number.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        commit();
        number.blur();
      } else if (event.key === 'Escape') {
        cancelling = true;
        number.value = stored;
        refusal.clear();
        number.blur();
        cancelling = false;
      }
    });
    number.addEventListener('change', commit);
    view.sent = function () {
      if (typed) typed.sent = true;
    };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      view.steps = r.steps;
      range.max = String(Math.max(1, r.steps));
      lastPosition = String(r.position);
      if (!rangeChoice.waiting() && (document.activeElement !== range || !view.change)) range.value = lastPosition;
      saved.style.left = (r.steps > 0 ? (100 * r.saved) / r.steps : 0) + '%';
      stored = r.numberText;
      follow(r.numberText, r.position, r.steps);
      if (!view.editing) number.value = r.numberText;
      text.textContent = r.valueText + unitText(options);
      range.setAttribute('aria-valuetext', r.valueText + unitText(options));
      if (typed && typed.sent) {
        if (Number(typed.text) !== Number(r.numberText)) {
          refusal.verdict(verdictText(typed.text, typed.before, r.numberText, shown));
        }
        typed = null;
      }
    };
    return view;
  }

  function makeBool(id) {
    var w = WIDGET[id];
    var isSwitch = w.type === TYPE.BOOL_SWITCH;
    var f = itemFrame(id, isSwitch ? 'tz-switch' : 'tz-check');
    var box = el('input');
    box.type = 'checkbox';
    if (isSwitch) box.setAttribute('role', 'switch');
    box.setAttribute('aria-label', labelOf(id));
    var inverted = !!w.show_inverted;
    box.checked = !!w.value !== inverted;
    var caption = el('label', 'tz-toggle');
    caption.appendChild(box);
    caption.appendChild(el('span', 'tz-knob'));
    f.control.appendChild(caption);
    var view = { id: id, root: f.root, inputs: [box] };
    box.addEventListener('change', function () {
      var value = box.checked !== inverted;
      if (!mayChange(view, value)) {
        box.checked = !box.checked;
        return;
      }
      view.change = core.encodeCheckbox(value);
    });
    view.value = !!w.value;
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      view.value = !!r.value;
      if (!view.change) box.checked = !!r.value !== inverted;
    };
    return view;
  }

  function makeEnum(id) {
    var w = WIDGET[id];
    var f = itemFrame(id, 'tz-enum');
    var select = el('select');
    select.setAttribute('aria-label', labelOf(id));
    (w.options || []).forEach(function (o) {
      var option = el('option', '', core.recodeLatin1(o.t));
      option.value = String(o.v);
      select.appendChild(option);
    });
    f.control.appendChild(select);
    var view = { id: id, root: f.root, inputs: [select] };
    function show(value) {
      var text = String(value);
      var found = Array.prototype.some.call(select.options, function (o) {
        return o.value === text;
      });
      if (!found) {
        var option = el('option', '', '\u2014');
        option.value = text;
        select.appendChild(option);
      }
      select.value = text;
    }
    show(w.value);
    var stored = String(w.value);
    view.optionText = function (value) {
      var option = Array.prototype.find.call(select.options, function (o) {
        return o.value === String(value);
      });
      return option ? option.textContent : String(value);
    };
    var choice = deliberate(select, function () {
      if (select.value === stored) return;
      if (!mayChange(view, Number(select.value))) {
        show(stored);
        return;
      }
      view.change = core.encodeEnum(Number(select.value));
    }, function () {
      show(stored);
    });
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      stored = String(r.value);
      if (!view.change && !choice.waiting()) show(r.value);
    };
    return view;
  }

  // A key the program holds, shown whole, with a button that copies it.
  function makeKeyText(id, options) {
    var f = itemFrame(id, 'tz-key-item', options);
    var key = el('code', 'tz-key', core.recodeLatin1(WIDGET[id].value || ''));
    key.setAttribute('aria-label', nameOf(id, options));
    var copy = el('button', 'tz-copy', 'Copy');
    copy.type = 'button';
    copy.setAttribute('aria-label', 'Copy ' + nameOf(id, options));
    f.control.appendChild(key);
    f.control.appendChild(copy);
    var held = '';
    function show(text) {
      held = text;
      key.textContent = text === '' ? 'none' : text;
      key.classList.toggle('tz-none', text === '');
      copy.disabled = text === '';
    }
    show(key.textContent);
    copy.addEventListener('click', function () {
      var text = held;
      var selectIt = function () {
        var range = document.createRange();
        range.selectNodeContents(key);
        var selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        try {
          document.execCommand('copy');
        } catch (e) {
          // The selection stays for the user to copy.
        }
      };
      if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(text).catch(selectIt);
      else selectIt();
    });
    var view = { id: id, root: f.root };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      show(r.text);
    };
    return view;
  }

  function makeText(id, options) {
    var w = WIDGET[id];
    options = options || {};
    if (options.format === 'key' && !w.editable) return makeKeyText(id, options);
    var f = itemFrame(id, 'tz-text', options);
    var input = el('input');
    // A key shows as typed so that a pasted one can be checked by eye; the program never sends it back.
    var key = options.format === 'key';
    var secret = !!w.is_password;
    input.type = secret && !key ? 'password' : 'text';
    if (key) input.className = 'tz-key-entry';
    input.autocomplete = secret ? 'new-password' : 'off';
    input.spellcheck = false;
    // No maxLength: a cut text would be sent as if typed; a long one is refused in commit().
    input.setAttribute('aria-label', labelOf(id));
    var stored = secret ? '' : core.recodeLatin1(w.value === undefined ? '' : w.value);
    input.value = stored;
    f.control.appendChild(input);
    var refusal = refusalNote(f.control, input);
    var decimal = w.type === TYPE.DEC;
    var typed = null;  // a typed text on its way: { text, before, sent }
    var cancelling = false;
    // A typed key goes to the program, which never sends it back: the last one sent
    // is what "Activate hash" would use, so a refused text gives way to it.
    var keptKey = '';
    var view = { id: id, root: f.root, inputs: [input], editing: false };
    input.addEventListener('focus', function () {
      view.editing = true;
    });
    input.addEventListener('blur', function () {
      view.editing = false;
    });
    function commit() {
      if (cancelling) return;
      // A password is taken as typed; every other text without the blanks around it.
      var text = secret && !key ? input.value : input.value.trim();
      var fault = entryFault(decimal ? 'decimal' : 'text', text, options, Number(w.max_len));
      if (fault) {
        refusal.show('\u201c' + (secret && !key ? '\u2022'.repeat(input.value.length) : input.value) +
          '\u201d refused: ' + fault);
        // A password is the user's own text: it stays to be mended.
        if (!secret) input.value = stored;
        else if (key) input.value = keptKey;
        if (view.refused) view.refused();
        return;
      }
      refusal.clear();
      input.value = text;
      // Enter's commit and the blur after it: the text on its way goes once, asked once.
      if (typed && typed.text === text) return;
      // What moves a stream on air asks first; Cancel shows the stored text again.
      if (text !== stored && !mayChange(view, text)) {
        input.value = stored;
        return;
      }
      if (view.hold && view.hold(text)) return;
      send(text);
      if (view.committed) view.committed();
    }
    function send(text) {
      view.change = core.encodeTypedText(text);
      if (secret && key) keptKey = text;
      if (!secret) {
        view.forced = true;
        typed = { text: text, before: stored, sent: false };
      }
    }
    view.send = send;
    view.stored = function () {
      return stored;
    };
    view.hint = refusal.hint;
    view.refuse = refusal.show;
    input.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        commit();
        input.blur();
      } else if (event.key === 'Escape') {
        cancelling = true;
        input.value = stored;
        refusal.clear();
        input.blur();
        cancelling = false;
      }
    });
    input.addEventListener('change', function () {
      if (!secret || input.value !== '') commit();
    });
    // Typing mends a refused text: the mark goes until the next check.
    input.addEventListener('input', refusal.clear);
    // Text that can be used: typed and not refused.
    view.hasText = function () {
      return input.value !== '' && input.getAttribute('aria-invalid') !== 'true';
    };
    // A typed secret stays until the button that uses it has done so.
    view.used = function () {
      if (secret) input.value = '';
      keptKey = '';
    };
    view.sent = function () {
      if (typed) typed.sent = true;
    };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      // A record never overwrites what the user is typing; a password is never shown.
      if (secret) return;
      stored = r.text;
      if (!view.editing && !view.change && !(view.holding && view.holding())) input.value = r.text;
      if (typed && typed.sent) {
        if (r.text !== typed.text) refusal.verdict(decimal ? verdictText(typed.text, typed.before, r.text, options)
          : (r.text === typed.before ? 'Refused' : 'Stored as \u201c' + r.text + '\u201d'));
        typed = null;
      }
    };
    return view;
  }

  // A button that uses a text field (the layout's `commits`) can be pressed
  // once that field holds text: the press waits until the program has the
  // text and enables the button, and the field is cleared once the press is answered.
  var PRESS_WAIT_REPLIES = 25;
  function makeButton(id, options) {
    options = options || {};
    var f = itemFrame(id, 'tz-button', options);
    var label = labelOf(id);
    var button = el('button', 'tz-press', valueTextOf(id) || label || 'OK');
    button.type = 'button';
    button.setAttribute('aria-label', label);
    f.control.appendChild(button);
    var view = { id: id, root: f.root, inputs: [button] };
    var enabled = !!WIDGET[id].enabled;
    var waiting = 0;  // replies left to wait for the program to enable the button
    var pressed = '';  // '', 'queued' or 'sent': a press whose answer clears the field
    function source() {
      return options.commits !== undefined ? byKey[options.commits + ':0'] : null;
    }
    function usable() {
      var field = source();
      button.disabled = !enabled && !(field && field.hasText && field.hasText() && field.enabled !== false);
    }
    function press() {
      buttonCounter = buttonCounter >= 2147483647 ? 1 : buttonCounter + 1;
      view.change = core.encodeButton(buttonCounter);
      if (source()) {
        view.forced = true;
        pressed = 'queued';
      }
    }
    button.addEventListener('click', function () {
      var field = source();
      // An empty field that must hold what the press uses: the program would take what it last had.
      if (field && view.emptyReason && field.inputs[0].value === '') {
        if (field.refuse) field.refuse(view.emptyReason);
        return;
      }
      if (view.confirmPress && !view.confirmPress()) return;
      if (enabled) press();
      else if (source()) waiting = PRESS_WAIT_REPLIES;
    });
    if (options.commits !== undefined) {
      // The field is built before its button; its typing decides whether the button can be pressed.
      setTimeout(function () {
        var field = source();
        if (field) {
          field.inputs[0].addEventListener('input', usable);
          field.inputs[0].addEventListener('change', usable);
          field.refused = usable;
        }
        usable();
      }, 0);
    }
    view.sent = function () {
      if (pressed === 'queued') pressed = 'sent';
    };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      enabled = !!r.enabled;
      if (pressed === 'sent') {
        pressed = '';
        var field = source();
        if (field && field.used) field.used();
      }
      if (waiting > 0) {
        waiting--;
        if (enabled) {
          waiting = 0;
          press();
        } else {
          view.forced = true;  // ask again for the button's state
        }
      }
      if (options.commits !== undefined) usable();
    };
    return view;
  }

  function makeHeader(id) {
    var root = el('h3', 'tz-header', labelOf(id));
    var view = { id: id, root: root };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
    };
    return view;
  }

  function canvasView(id, className, maxColumns, options) {
    var f = itemFrame(id, className, options);
    var canvas = el('canvas', 'tz-canvas');
    canvas.width = 300;
    canvas.height = DISPLAY_HEIGHT;
    // The picture's text alternative is the display's name.
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', nameOf(id, options) || 'Display');
    f.control.appendChild(canvas);
    var view = { id: id, root: f.root, canvas: canvas, ctx: canvas.getContext('2d'), name: nameOf(id, options) };
    view.measure = function () {
      var width = Math.max(1, Math.min(maxColumns, Math.floor(canvas.clientWidth || canvas.width)));
      if (width !== view.width || DISPLAY_HEIGHT !== view.height) {
        if (view.width) view.forced = true;  // a resized canvas is drawn anew
        view.width = width;
        view.height = DISPLAY_HEIGHT;
      }
    };
    view.fit = function (r) {
      if (canvas.width !== r.width || canvas.height !== r.height) {
        canvas.width = Math.max(1, r.width);
        canvas.height = Math.max(1, r.height);
      }
    };
    return view;
  }

  function makeWave(id, options) {
    var view = canvasView(id, 'tz-wave', WAVE_MAX_COLUMNS, options);
    var bar = el('div', 'tz-zoom');
    var scale = el('span', 'tz-timescale', '');
    var zoomIn = el('button', 'tz-zoom-in', '+');
    var zoomOut = el('button', 'tz-zoom-out', '\u2212');
    zoomIn.type = zoomOut.type = 'button';
    zoomIn.title = 'Zoom in' + (view.name ? ': ' + view.name : '');
    zoomOut.title = 'Zoom out' + (view.name ? ': ' + view.name : '');
    zoomIn.setAttribute('aria-label', zoomIn.title);
    zoomOut.setAttribute('aria-label', zoomOut.title);
    zoomIn.addEventListener('click', function () {
      view.change = core.encodeZoom(true);
    });
    zoomOut.addEventListener('click', function () {
      view.change = core.encodeZoom(false);
    });
    bar.appendChild(zoomOut);
    bar.appendChild(scale);
    bar.appendChild(zoomIn);
    // A pair of scopes drawn over one time scale zooms together, so that their traces line up.
    if (options && options.sharedZoom) bar.appendChild(el('span', 'tz-note', 'One time scale for both scopes'));
    view.root.querySelector('.tz-control').appendChild(bar);
    view.inputs = [zoomIn, zoomOut];
    view.update = function (r) {
      setState(view, r.enabled, true);
      view.fit(r);
      core.paintWave(view.ctx, r);
      var seconds = r.timeScale / 2048;
      scale.textContent = seconds >= 1 ? seconds.toFixed(2) + ' s' : (seconds * 1000).toFixed(1) + ' ms';
    };
    return view;
  }

  // Axis labels that would overlap the one before are left out.
  function thinTicks(axis) {
    var lastRight = -Infinity;
    Array.prototype.forEach.call(axis.children, function (tick) {
      tick.style.visibility = '';
      var box = tick.getBoundingClientRect();
      if (box.width === 0) return;
      if (box.left < lastRight + 6) tick.style.visibility = 'hidden';
      else lastRight = box.right;
    });
  }

  function makeMpx(id, options) {
    var view = canvasView(id, 'tz-mpx', MPX_MAX_COLUMNS, options);
    var axis = el('div', 'tz-axis');
    axis.setAttribute('aria-hidden', 'true');
    for (var k = 0; k <= 60; k += 10) {
      var tick = el('span', 'tz-tick', k + ' kHz');
      tick.style.left = (100 * k) / 62 + '%';
      axis.appendChild(tick);
    }
    view.root.querySelector('.tz-control').appendChild(axis);
    if (window.ResizeObserver) {
      new ResizeObserver(function () {
        thinTicks(axis);
      }).observe(axis);
    }
    view.update = function (r) {
      setState(view, r.enabled, true);
      view.fit(r);
      core.paintMpx(view.ctx, r);
    };
    return view;
  }

  function makeMeter(id) {
    var w = WIDGET[id];
    var f = itemFrame(id, 'tz-meter');
    var channels = w.type === TYPE.DISPLAYTWO ? 2 : 1;
    var bars = [];
    for (var c = 0; c < channels; c++) {
      var bar = el('div', 'tz-bar');
      var fill = el('div', 'tz-fill');
      bar.appendChild(fill);
      f.control.appendChild(bar);
      bars.push(fill);
    }
    var view = { id: id, root: f.root };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      (r.channels || []).forEach(function (ch, i) {
        if (!bars[i]) return;
        var v = core.meterValue(ch.main);
        bars[i].style.width = v === null ? '0' : Math.min(100, v * 50) + '%';
        bars[i].classList.toggle('tz-over', !!ch.overflow);
      });
    };
    return view;
  }

  function makeLink(id) {
    var w = WIDGET[id];
    var f = itemFrame(id, 'tz-link');
    var url = String(w.url || '');
    // Only links within this site or plain web addresses.
    var link = el('a', '', valueTextOf(id) || labelOf(id) || url);
    if (/^(\/(?!\/)|https?:\/\/)/i.test(url)) link.href = url;
    f.control.appendChild(link);
    var view = { id: id, root: f.root };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
    };
    return view;
  }

  function makeUnsupported(id) {
    var f = itemFrame(id, 'tz-unsupported');
    f.control.appendChild(el('span', 'tz-note', 'not supported'));
    return { id: id, root: f.root, update: function () {} };
  }

  function makeErrorList(id) {
    var root = el('div', 'tz-errors');
    var bell = el('button', 'tz-bell');
    bell.type = 'button';
    bell.title = 'Messages';
    bell.setAttribute('aria-expanded', 'false');
    bell.appendChild(icon(ICONS.bell));
    var count = el('span', 'tz-count', '0');
    count.setAttribute('aria-hidden', 'true');
    bell.appendChild(count);
    var panel = el('div', 'tz-error-panel');
    panel.id = nextElementId('messages');
    bell.setAttribute('aria-controls', panel.id);
    panel.hidden = true;
    var list = el('ul', 'tz-error-list');
    var clear = el('button', 'tz-clear', 'Clear all');
    clear.type = 'button';
    // "Clear all" above the list: in reach however long the list is.
    panel.appendChild(clear);
    panel.appendChild(list);
    root.appendChild(bell);
    root.appendChild(panel);
    var slots = [];
    // From the remote-control reply, per slot: what it last said ({ count, text,
    // severity }) and whether it changed since the operator last looked.
    var told = [];
    var unread = [];
    var view = { id: id, root: root, seen: false, dismissed: [] };
    messageList = view;
    function markRead() {
      unread = [];
      redraw();
    }
    function showPanel(open) {
      // Opening the list, or closing it, is a look at every entry in it.
      if (open || !panel.hidden) markRead();
      panel.hidden = !open;
      bell.setAttribute('aria-expanded', String(open));
      // Fixed on a phone: it opens right below the bell, within the screen.
      if (open && getComputedStyle(panel).position === 'fixed') {
        panel.style.top = Math.round(bell.getBoundingClientRect().bottom + 4) + 'px';
      }
    }
    bell.addEventListener('click', function () {
      showPanel(panel.hidden);
    });
    // Escape or a click elsewhere closes the panel.
    document.addEventListener('keydown', function (event) {
      if (event.key !== 'Escape' || panel.hidden) return;
      showPanel(false);
      bell.focus();
    });
    document.addEventListener('click', function (event) {
      if (!panel.hidden && !root.contains(event.target)) showPanel(false);
    });
    clear.addEventListener('click', function () {
      view.dismissed = [-1];
      view.change = core.encodeDismiss(view.dismissed);
    });
    function severityOf(slot) {
      var t = told[slot];
      return t && SEVERITIES.indexOf(t.severity) >= 0 ? t.severity : '';
    }
    function redraw() {
      list.textContent = '';
      var shown = 0;
      var highest = -1;
      var unreadCount = 0;
      slots.forEach(function (s, slot) {
        if (!s || s.count < 1) return;
        shown++;
        var severity = severityOf(slot);
        var item = el('li', 'tz-error' + (severity ? ' tz-sev-' + severity : ''));
        item.setAttribute('data-slot', String(slot));
        if (severity) item.setAttribute('data-severity', severity);
        if (unread[slot]) {
          item.classList.add('tz-unread');
          unreadCount++;
          highest = Math.max(highest, SEVERITIES.indexOf(severity));
        }
        item.appendChild(el('span', 'tz-error-text', s.text));
        if (s.count > 1) item.appendChild(el('span', 'tz-error-count', '\u00d7' + s.count));
        var dismiss = el('button', 'tz-dismiss');
        dismiss.type = 'button';
        dismiss.title = 'Dismiss';
        dismiss.setAttribute('aria-label', 'Dismiss');
        dismiss.appendChild(icon(ICONS.close));
        dismiss.addEventListener('click', function () {
          if (view.dismissed.indexOf(slot) < 0 && view.dismissed[0] !== -1) view.dismissed.push(slot);
          view.change = core.encodeDismiss(view.dismissed);
          item.remove();
        });
        item.appendChild(dismiss);
        list.appendChild(item);
      });
      count.textContent = String(shown);
      bell.setAttribute('aria-label', 'Messages: ' + shown);
      bell.title = unreadCount ? 'Messages: ' + unreadCount + ' unread' : 'Messages';
      root.classList.toggle('tz-has-errors', shown > 0);
      // The bell takes the colour of the highest unread severity.
      SEVERITIES.forEach(function (name, rank) {
        root.classList.toggle('tz-bell-' + name, rank === highest);
      });
      root.setAttribute('data-unread', highest >= 0 ? SEVERITIES[highest] : '');
      if (shown === 0) list.appendChild(el('li', 'tz-empty', 'No messages'));
    }
    view.sent = function () {
      view.dismissed = [];
    };
    view.update = function (r) {
      var changed = false;
      (r.slots || []).forEach(function (s) {
        var old = slots[s.slot];
        if (!old || old.count !== s.count || old.text !== s.text) changed = true;
        slots[s.slot] = { count: s.count, text: s.text };
      });
      // Severities and alarms come with the remote-control reply: asked at once.
      if (changed) summary.askSoon();
      redraw();
    };
    // The list as the remote-control reply gives it. A message new to its slot, and a
    // repeat of a warning, error or critical one after the operator last looked, is
    // an alarm: a toast and an unread mark, whatever was dismissed or cleared before.
    view.takeEntries = function (entries) {
      var fresh = [];
      var now = [];
      Object.keys(entries).forEach(function (key) {
        var e = entries[key];
        var slot = Number(key);
        if (!(slot >= 0 && slot < 64) || !e || !(e.count > 0)) return;
        now[slot] = { count: e.count, text: String(e.text || ''), severity: String(e.severity || '') };
      });
      for (var slot = 0; slot < 64; slot++) {
        var was = told[slot];
        var is = now[slot];
        if (!is || (was && was.count === is.count && was.text === is.text)) continue;
        var repeat = was && was.count > 0 && is.count > was.count;
        if (!view.seen) {
          unread[slot] = true;
        } else if (!repeat || is.severity !== 'ok') {
          // Repeats while the entry is still unread belong to the alarm already raised.
          if (!repeat || !unread[slot]) fresh.push(is);
          unread[slot] = true;
        }
      }
      told = now;
      // More than the toasts can show come in slot order, not by age: one toast counts them.
      if (view.seen && fresh.length > MAX_TOASTS) toast(fresh.length + ' new messages', highestOf(fresh));
      else if (view.seen) fresh.forEach(function (e) {
        toast(e.text, e.severity);
      });
      view.seen = true;
      if (!panel.hidden) unread = [];
      redraw();
    };
    redraw();
    return view;
  }

  // The severities of status messages, mildest first, as the remote-control reply names them.
  var SEVERITIES = ['ok', 'warning', 'error', 'critical'];
  // The message list of the page, once made (the top bar's facts feed it).
  var messageList = null;

  function highestOf(entries) {
    var rank = -1;
    entries.forEach(function (e) {
      rank = Math.max(rank, SEVERITIES.indexOf(e.severity));
    });
    return rank >= 0 ? SEVERITIES[rank] : '';
  }

  function toast(text, severity) {
    var box = document.getElementById('tz-toasts');
    if (!box) return;
    var item = el('div', 'tz-toast' + (severity ? ' tz-sev-' + severity : ''), text);
    item.addEventListener('click', function () {
      item.remove();
    });
    box.appendChild(item);
    while (box.children.length > MAX_TOASTS) box.removeChild(box.firstChild);
    setTimeout(function () {
      item.remove();
    }, 6000);
  }

  function makeStatusIcon(id, options) {
    var root = el('span', 'tz-status-icon');
    root.title = labelOf(id);
    root.appendChild(icon(ICONS[options.icon] || ICONS.info));
    var view = { id: id, root: root };
    view.update = function (r) {
      root.classList.toggle('tz-on', !!r.value);
      root.hidden = !r.active;
    };
    return view;
  }

  function makeView(id, options) {
    var w = WIDGET[id];
    if (!w) return makeUnsupported(id);
    switch (w.type) {
      case TYPE.SLIDER: return makeSlider(id, options);
      case TYPE.BOOL_CHECK:
      case TYPE.BOOL_SWITCH: return makeBool(id);
      case TYPE.ENUM:
      case TYPE.ENUMACTION2: return makeEnum(id);
      case TYPE.STRING:
      case TYPE.HEX:
      case TYPE.DEC: return makeText(id, options);
      case TYPE.BUTTON: return makeButton(id, options);
      case TYPE.HEADER: return makeHeader(id);
      case TYPE.WAVE: return makeWave(id, options);
      case TYPE.MPX: return makeMpx(id, options);
      case TYPE.VELKORKOEKERROR: return makeErrorList(id);
      case TYPE.DISPLAYONE:
      case TYPE.DISPLAYTWO:
      case TYPE.DISPLAYDBS: return makeMeter(id);
      case TYPE.LINK: return makeLink(id);
      default: return makeUnsupported(id);
    }
  }

  // Layout items into `into`; items above the display level wait for "Advanced".
  function buildItems(items, into) {
    (items || []).forEach(function (item) {
      if (item.group) {
        into.appendChild(buildGroup(item.group));
        return;
      }
      var view = register(makeView(item.widget, item.widgetOptions), pageViews);
      if (item.displayLevel) {
        view.root.classList.add('tz-advanced');
        view.root.setAttribute('data-level', String(item.displayLevel));
      }
      into.appendChild(view.root);
    });
  }

  function buildGroup(group) {
    var box = el('div', 'tz-group tz-' + (group.groupType || 'group'));
    if (group.groupType === 'listGroup') {
      (group.widgets || []).forEach(function (row, n) {
        var line = el('div', 'tz-row');
        var members = [];
        var before = pageViews.length;
        buildItems(row.widgets, line);
        var fields = pageViews.slice(before);
        var buttons = [row.addWidget, row.deleteWidget].map(function (id) {
          if (id === undefined) return null;
          var view = register(makeView(id), pageViews);
          view.root.classList.add('tz-row-button');
          line.appendChild(view.root);
          return view;
        });
        members = pageViews.slice(before);
        // Help in a row names the row, as every row repeats the same settings.
        Array.prototype.forEach.call(line.querySelectorAll('.tz-info'), function (button) {
          button.title += ', destination ' + (rows.length + 1);
          button.setAttribute('aria-label', button.title);
        });
        var entry = { root: line, members: members, number: n + 1, on: fields[0], host: fields[1], port: fields[2],
          add: buttons[0], remove: buttons[1] };
        destinationRow(entry);
        rows.push(entry);
        box.appendChild(line);
      });
    } else {
      buildItems(group.widgets, box);
    }
    return box;
  }

  // A destination row (switch, host, port, ...) with its "+" and "-": the
  // buttons say what they do, "-" asks before it takes a row that is on, and a
  // row switched on without a host takes the focus to its host field.
  function rowButtonName(view, name) {
    if (!view) return;
    var button = view.inputs[0];
    if (button.getAttribute('aria-label') === name) return;
    button.setAttribute('aria-label', name);
    button.title = name;
  }

  function rowValue(view) {
    return view && view.inputs && view.inputs[0] ? view.inputs[0].value : '';
  }

  function destinationRow(row) {
    rowButtonName(row.add, 'Insert a destination above destination ' + row.number);
    rowButtonName(row.remove, 'Remove destination ' + row.number);
    var box = row.on && row.on.inputs && row.on.inputs[0];
    if (row.remove && box) {
      row.remove.confirmPress = function () {
        if (!box.checked) return true;
        var host = rowValue(row.host);
        var address = (host.indexOf(':') >= 0 ? '[' + host + ']' : host) + ':' + rowValue(row.port);
        return window.confirm('Destination ' + row.number + ' (' + address + ') is switched on. Remove it and ' +
          'stop sending to ' + address + '?');
      };
    }
    if (!box || !row.host) return;
    row.heldHost = null;  // a host typed into a new row, waiting for its port
    box.addEventListener('change', function () {
      row.focusHost = box.checked && rowValue(row.host).trim() === '';
      // A row switched on without a host is new: it sends nowhere until host and port are in.
      row.fresh = row.focusHost;
      row.portIn = false;
      row.heldHost = null;
      if (!box.checked) row.host.hint('');
      // The port a new row shows is no port entered: the field starts empty, to be typed.
      if (row.port) row.port.inputs[0].value = row.fresh ? '' : row.port.stored();
    });
    row.on.ask = function (value) {
      var host = rowValue(row.host).trim();
      if (value || !row.on.value || host === '') return '';
      var address = (host.indexOf(':') >= 0 ? '[' + host + ']' : host) + ':' + rowValue(row.port);
      return 'Destination ' + row.number + ' (' + address + ') is on air. Switch it off and stop sending to ' +
        address + '?';
    };
    // A new host or port moves a row on air: its receiver stops. The page's stored
    // texts are what the program sends to now.
    function liveAddress() {
      var host = row.host.stored();
      var port = row.port ? row.port.stored() : '';
      if (!row.on.value || host === '' || port === '') return '';
      return (host.indexOf(':') >= 0 ? '[' + host + ']' : host) + ':' + port;
    }
    function moveQuestion(host, port) {
      var from = liveAddress();
      if (!from) return '';
      if (host === '') {
        return 'Destination ' + row.number + ' (' + from + ') is on air. Clear its host and stop sending to ' +
          from + '?';
      }
      var to = (host.indexOf(':') >= 0 ? '[' + host + ']' : host) + ':' + port;
      return 'Move destination ' + row.number + ' from ' + from + ' to ' + to + '? The receiver at ' + from + ' stops.';
    }
    row.host.ask = function (text) {
      return moveQuestion(text, row.port ? row.port.stored() : '');
    };
    if (row.port) {
      row.port.ask = function (text) {
        return moveQuestion(row.host.stored(), text);
      };
      row.port.holding = function () {
        return row.fresh && !row.portIn;
      };
    }
    row.host.holding = function () {
      return row.heldHost !== null;
    };
    row.host.hold = function (text) {
      if (!row.fresh || row.portIn || text === '') return false;
      row.heldHost = text;
      row.host.hint('Sends once the port is entered too');
      return true;
    };
    if (!row.port) return;
    row.port.committed = function () {
      row.portIn = true;
      if (row.heldHost === null) return;
      // Port and host go out in one request: the sender is given both at once.
      row.host.send(row.heldHost);
      row.host.hint('');
      row.heldHost = null;
      row.fresh = false;
    };
  }

  // After each reply: the last "+" adds, and a row switched on waits for its host field.
  function updateDestinationRow(row) {
    if (row.add && row.on) {
      rowButtonName(row.add, row.on.root.hidden ? 'Add a destination'
        : 'Insert a destination above destination ' + row.number);
    }
    if (row.focusHost && row.host.enabled && !row.host.root.hidden) {
      row.focusHost = false;
      row.host.inputs[0].focus();
    }
  }

  // The settings whose change takes receivers off air ask first, naming what stops.
  var PROTECT = 5349;
  var TO_HASH = 11285;
  var ACTIVATE = 11287;
  var VERSION = 6637;
  var INPUT_DEVICE = 9051;
  function askFirst() {
    var protect = byKey[PROTECT + ':0'];
    if (protect) {
      protect.ask = function (on) {
        return on ? 'Switch password protection on? Receivers without the stream key stop decoding.'
          : 'Switch password protection off? Receivers that expect the stream key stop decoding.';
      };
    }
    [TO_HASH, ACTIVATE].forEach(function (id) {
      var button = byKey[id + ':0'];
      if (!button) return;
      // The password the field no longer shows is no password to hash; a key may be typed
      // by another client, and "Activate hash" takes it.
      if (id === TO_HASH) button.emptyReason = 'No key derived: the password is empty; type a password first';
      button.confirmPress = function () {
        var on = byKey[PROTECT + ':0'];
        if (!on || !on.value) return true;
        return window.confirm('Replace the active stream key? Receivers without the new key stop decoding.');
      };
    });
    var device = byKey[INPUT_DEVICE + ':0'];
    if (device) {
      device.ask = function (value) {
        return 'Switch the input to ' + device.optionText(value) + '? The stream pauses while the device reopens.';
      };
    }
    var version = byKey[VERSION + ':0'];
    if (version) {
      version.ask = function (value) {
        var name = version.optionText(value);
        return 'Change the stream version to ' + name + '? Every receiver gets another format: receivers ' +
          'that cannot decode ' + name + ' stop.';
      };
    }
  }

  function buildSection(section, depth) {
    var box = el('section', 'tz-section');
    if (section.displayWidget) {
      box.appendChild(el(depth === 0 ? 'h2' : 'h3', 'tz-section-title', labelOf(section.displayWidget)));
    }
    if (section.contents) {
      section.contents.forEach(function (s) {
        box.appendChild(buildSection(s, depth + 1));
      });
    } else if (section.widgets) {
      buildItems(section.widgets, box);
    } else if (section.group) {
      box.appendChild(buildGroup(section.group));
    }
    return box;
  }

  function routePath() {
    var path = location.pathname.slice(prefix.length - 1);
    return path === '' ? '/' : path;
  }

  function currentPage() {
    var pages = layout.contents || [];
    var path = routePath();
    for (var i = 0; i < pages.length; i++) {
      if (pages[i].url === path) return pages[i];
    }
    return pages[0];
  }

  function showLevel() {
    document.body.classList.toggle('tz-level-advanced', level >= 1);
    pageViews.forEach(function (view) {
      var needed = Number(view.root.getAttribute('data-level') || 0);
      view.root.classList.toggle('tz-level-hidden', needed > level);
    });
  }

  function renderPage() {
    var outlet = document.getElementById('tz-page');
    pageViews.forEach(function (view) {
      delete byKey[view.id + ':' + view.index];
    });
    pageViews = [];
    rows = [];
    viewCounts = {};
    navViews.forEach(function (view) {
      viewCounts[view.id] = Math.max(viewCounts[view.id] || 0, view.index + 1);
      view.forced = true;
    });
    outlet.textContent = '';
    var page = currentPage();
    if (!page) return;
    var menu = document.querySelectorAll('#tz-menu a');
    Array.prototype.forEach.call(menu, function (a) {
      a.classList.toggle('tz-current', a.getAttribute('data-url') === page.url);
    });
    var title = el('h1', 'tz-page-title', labelOf(page.displayWidget));
    outlet.appendChild(title);
    (page.contents || []).forEach(function (s) {
      outlet.appendChild(buildSection(s, 0));
    });
    showLevel();
    askFirst();
    if (sight) sight.watch(pageViews);
    document.title = labelOf(page.displayWidget) + ' \u2013 ' + (labelOf(layout.displayWidget) || 'Tessarel');
  }

  function buildNavigation() {
    var title = document.getElementById('tz-title');
    if (title && layout.displayWidget) title.textContent = labelOf(layout.displayWidget);
    var version = document.getElementById('tz-version');
    if (version && WIDGET[11078]) version.textContent = String(WIDGET[11078].value || valueTextOf(11078));
    var menu = document.getElementById('tz-menu');
    (layout.contents || []).forEach(function (page) {
      var li = el('li');
      var a = el('a', '', labelOf(page.displayWidget));
      a.href = prefix + page.url.replace(/^\//, '');
      a.setAttribute('data-url', page.url);
      a.addEventListener('click', function (event) {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
        event.preventDefault();
        if (routePath() !== page.url) history.pushState(null, '', a.href);
        renderPage();
      });
      li.appendChild(a);
      menu.appendChild(li);
    });
    var notify = document.getElementById('tz-notify');
    viewCounts = {};
    (layout.notificationWidgets || []).forEach(function (n) {
      var options = n.widgetOptions || {};
      var w = WIDGET[n.widget];
      var view = options.renderAsIcon && w ? makeStatusIcon(n.widget, options) : makeView(n.widget);
      register(view, navViews);
      notify.appendChild(view.root);
    });
    var log = document.getElementById('tz-log');
    if (log) log.href = prefix + 'log/';
    // The "Advanced" choice is the browser's, kept across pages and reloads.
    var advanced = document.getElementById('tz-advanced');
    try {
      advanced.checked = localStorage.getItem(ADVANCED_KEY) === '1';
    } catch (e) {
      advanced.checked = false;
    }
    level = advanced.checked ? 1 : 0;
    advanced.addEventListener('change', function () {
      level = advanced.checked ? 1 : 0;
      try {
        localStorage.setItem(ADVANCED_KEY, advanced.checked ? '1' : '0');
      } catch (e) {
        // Without storage the choice lasts for this page only.
      }
      showLevel();
    });
  }

  // The top bar's line on what goes out and what comes in. What actually leaves
  // and arrives is the program's own count, read from the remote-control reply:
  // when a datagram last left for each row switched on with a host, and when the
  // sound card last delivered samples, with the input display's peak level. The
  // rows, the bit rate chosen for the version and protection come from the parameters
  // the pages show, read from the page's records or asked under a view of their own.
  var SUMMARY_VIEW = 99;
  var SUMMARY_PERIOD = 1000;
  var ROWS = 6998;
  var ROW_ON = 4217;
  var ROW_HOST = 4317;
  var BITRATE = 6682;
  var LEGACY_BITRATE = 4016;  // version 1's
  var INPUT_DISPLAY = 10252;
  var ERROR_LIST = 11086;
  // A destination is on air while it took a datagram within this; the input is lost
  // after this long without samples; silent below SILENT_DBFS for SILENT_MS.
  var ON_AIR_MS = 2000;
  var INPUT_LOST_MS = 1000;
  var SILENT_DBFS = -60;
  var SILENT_MS = 10000;
  // How long the bar says the input came back.
  var BACK_MS = 60000;
  var summary = {
    values: {},
    level: null,  // dBFS, or null while unknown
    inputAge: null,  // ms since the last samples; null while unknown
    rowAges: {},  // row -> ms since its last datagram, -1 none
    lostSince: null,  // page time of the last samples, while the input is lost
    backAt: null,  // page time the input came back
    loudAt: null,  // page time the peak was last at or above SILENT_DBFS
    lastAsked: -Infinity,
    asking: false,
    listWanted: true,
    isWatched: function (id) {
      return id === ROWS || id === VERSION || id === BITRATE || id === LEGACY_BITRATE || id === PROTECT ||
        (id >= ROW_ON && id < ROW_ON + 100) ||
        (id >= ROW_HOST && id < ROW_HOST + 100);
    },
    watched: function () {
      var ids = [ROWS, VERSION, BITRATE, LEGACY_BITRATE, PROTECT];
      var count = Math.min(100, Number(summary.values[ROWS]) || 0);
      for (var n = 0; n < count; n++) ids.push(ROW_ON + n, ROW_HOST + n);
      return ids.filter(function (id) {
        return !!WIDGET[id];
      });
    },
    entries: function (now) {
      if (now - summary.lastAsked < SUMMARY_PERIOD) return [];
      summary.lastAsked = now;
      summary.askFacts();
      return summary.watched().filter(function (id) {
        return !byKey[id + ':0'];
      }).map(function (id) {
        return core.entryHead(id, SUMMARY_VIEW, 0, 0, true);
      });
    },
    take: function (r) {
      if (r.id === ROWS) summary.values[r.id] = Number(r.numberText);
      else if (r.id === VERSION || r.id === BITRATE || r.id === LEGACY_BITRATE) summary.values[r.id] = r.value;
      else if (r.text !== undefined) summary.values[r.id] = r.text;
      else summary.values[r.id] = !!r.value;
    },
    // The facts in one remote-control request: the input, each row's datagrams, the messages.
    askFacts: function () {
      if (summary.asking) return;
      var asked = {};
      if (WIDGET[INPUT_DISPLAY]) asked[INPUT_DISPLAY] = {};
      var count = Math.min(100, Number(summary.values[ROWS]) || 0);
      for (var n = 0; n < count; n++) {
        if (WIDGET[ROW_ON + n]) asked[ROW_ON + n] = {};
      }
      // The list (up to 64 texts) only when its records changed, and once at the start.
      if (WIDGET[ERROR_LIST] && summary.listWanted) asked[ERROR_LIST] = {};
      if (!Object.keys(asked).length) return;
      summary.listWanted = false;
      summary.asking = true;
      fetch(prefix + 'json-1/' + encodeURIComponent(JSON.stringify(asked)), { cache: 'no-store' })
        .then(function (response) {
          return response.ok ? response.json() : null;
        }).then(function (reply) {
          if (!reply && asked[ERROR_LIST]) summary.listWanted = true;
          summary.takeFacts(reply || {}, Date.now());
          if (reply && reply[ERROR_LIST] && messageList) messageList.takeEntries(reply[ERROR_LIST]);
          summary.draw();
          return reply || null;
        }).catch(function () {
          summary.level = null;
          summary.inputAge = null;
          if (asked[ERROR_LIST]) summary.listWanted = true;
          return null;
        }).then(function (reply) {
          summary.asking = false;
          // The list changed while this ask was out: asked again now, not at the next turn.
          if (reply !== null && summary.listWanted) summary.askFacts();
        });
    },
    // Asked again at once, when the list's records show a change the reply tells more of.
    askSoon: function () {
      summary.listWanted = true;
      summary.lastAsked = -Infinity;
      summary.askFacts();
    },
    takeFacts: function (reply, now) {
      var shown = reply[INPUT_DISPLAY];
      // A silent input reads "-inf".
      var db = shown ? (/^-inf/.test(shown.value_db) ? -Infinity : Number(shown.value_db)) : NaN;
      summary.level = shown && shown.value_db !== undefined && !isNaN(db) ? db : null;
      var age = shown && shown.input_age_ms !== undefined ? Number(shown.input_age_ms) : NaN;
      summary.inputAge = isNaN(age) || age < 0 ? null : age;
      if (summary.inputAge !== null && summary.inputAge > INPUT_LOST_MS) {
        if (summary.lostSince === null) summary.lostSince = now - summary.inputAge;
        summary.backAt = null;
      } else if (summary.inputAge !== null && summary.lostSince !== null) {
        summary.lostSince = null;
        summary.backAt = now;
      }
      if (summary.level !== null && (summary.level >= SILENT_DBFS || summary.loudAt === null)) summary.loudAt = now;
      summary.rowAges = {};
      Object.keys(reply).forEach(function (key) {
        var row = Number(key) - ROW_ON;
        var item = reply[key];
        if (row >= 0 && row < 100 && item && item.datagram_age_ms !== undefined) {
          summary.rowAges[row] = Number(item.datagram_age_ms);
        }
      });
    },
    peakDbfs: function () {
      if (summary.level === null) return '';
      return summary.level > -Infinity ? summary.level.toFixed(1).replace('-', '\u2212') + ' dBFS' : '\u2212\u221e dBFS';
    },
    inputText: function (now) {
      // The bar beside it names the time.
      if (summary.lostSince !== null) return 'Input lost';
      var peak = summary.peakDbfs();
      if (!peak) return '';
      var text = 'Input peak ' + peak;
      if (summary.loudAt !== null && summary.level < SILENT_DBFS && now - summary.loudAt >= SILENT_MS) {
        text = 'Input silent since ' + clockTime(summary.loudAt);
      }
      if (summary.backAt !== null && now - summary.backAt < BACK_MS) {
        // Short: the bar shares its line with the pages' names.
        text = 'Input back ' + clockTime(summary.backAt) + ' \u00b7 ' + text.replace(/^Input (peak )?/, '');
      }
      return text;
    },
    draw: function () {
      var box = document.getElementById('tz-onair');
      if (!box) return;
      var v = summary.values;
      // Nothing said before the program has told.
      if (v[ROWS] === undefined) return;
      var count = Math.min(100, Number(v[ROWS]) || 0);
      var on = 0;
      var sending = 0;
      var told = false;
      for (var k = 0; k < count; k++) {
        if (v[ROW_ON + k] === undefined) return;
      }
      for (var n = 0; n < count; n++) {
        if (v[ROW_ON + n] !== true || String(v[ROW_HOST + n] || '').trim() === '') continue;
        on++;
        var age = summary.rowAges[n];
        if (age !== undefined) told = true;
        if (age !== undefined && age >= 0 && age <= ON_AIR_MS) sending++;
      }
      // Before the first reply the switched-on rows stand in for what leaves.
      if (!told) sending = on;
      var now = Date.now();
      var air = document.getElementById('tz-onair-stream');
      var input = document.getElementById('tz-onair-input');
      // A bit rate is stored as its kbit/s.
      var chosen = v[VERSION] === undefined ? undefined : Number(v[VERSION]) === 0 ? v[LEGACY_BITRATE] : v[BITRATE];
      var rate = chosen !== undefined ? chosen + ' kbit/s' : '';
      var reason = on === 0 ? 'nothing switched on'
        : summary.lostSince !== null ? 'no input since ' + clockTime(summary.lostSince) : 'no destination reachable';
      air.textContent = sending === 0 ? 'Off air: ' + reason : 'On air to ' + sending + ' destination' +
        (sending === 1 ? '' : 's') + (rate ? ' \u00b7 ' + rate : '') +
        (v[PROTECT] === undefined ? '' : v[PROTECT] ? ' \u00b7 protected' : ' \u00b7 unprotected');
      box.classList.toggle('tz-on-air', sending > 0);
      // Switched on and nothing leaves: an alarm, not a state.
      box.classList.toggle('tz-off-air-alarm', sending === 0 && on > 0);
      var said = summary.inputText(now);
      input.textContent = said;
      input.classList.toggle('tz-input-alarm', summary.lostSince !== null || /^Input silent /.test(said));
      Array.prototype.forEach.call(document.querySelectorAll('.tz-metering'), function (node) {
        node.textContent = said;
      });
    },
  };

  // HH:MM:SS of a page time, in the browser's local time.
  function clockTime(ms) {
    var d = new Date(ms);
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map(function (n) {
      return (n < 10 ? '0' : '') + n;
    }).join(':');
  }

  // Display kinds: asked at the live pace while in sight.
  var LIVE = [TYPE.WAVE, TYPE.MPX, TYPE.DISPLAYONE, TYPE.DISPLAYTWO, TYPE.DISPLAYDBS];
  var chooser = new loader.Chooser();
  var sight = null;

  // The entries of the next request: the views the chooser names, with their pending changes.
  function collect() {
    var entries = [];
    pageViews.forEach(function (view) {
      if (view.live === undefined) view.live = !!WIDGET[view.id] && LIVE.indexOf(WIDGET[view.id].type) >= 0;
    });
    var chosen = chooser.pick(navViews, pageViews, rows, Date.now());
    for (var i = 0; i < chosen.length; i++) {
      var view = chosen[i];
      if (view.measure) view.measure();
      entries.push(core.entryHead(view.id, view.index, view.width, view.height, view.forced) + view.change);
      view.forced = false;
      view.change = '';
      view.asked = true;
      if (view.sent) view.sent();
    }
    return entries.concat(summary.entries(Date.now()));
  }

  function pendingChange() {
    return navViews.concat(pageViews).some(function (view) {
      return view.change !== '';
    });
  }

  function forceAll() {
    navViews.concat(pageViews).forEach(function (view) {
      view.forced = true;
    });
  }

  function apply(records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      var view = byKey[r.id + ':' + r.view];
      if (view) view.update(r);
      if (r.view === SUMMARY_VIEW || (r.view === 0 && summary.isWatched(r.id))) summary.take(r);
    }
    summary.draw();
    // A destination row shows while any of its widgets is active.
    rows.forEach(function (row) {
      row.root.hidden = row.members.every(function (v) {
        return v.root.hidden;
      });
      updateDestinationRow(row);
    });
  }

  window.addEventListener('popstate', renderPage);
  // Escape closes the open help texts, as it closes the message panel.
  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape') return;
    Array.prototype.forEach.call(document.querySelectorAll('.tz-help'), function (text) {
      if (text.hidden) return;
      text.hidden = true;
      var button = document.querySelector('[aria-controls="' + text.id + '"]');
      if (button) button.setAttribute('aria-expanded', 'false');
    });
  });
  fetch('/layout.json', { cache: 'no-store' }).then(function (response) {
    if (!response.ok) throw new Error('layout ' + response.status);
    return response.json();
  }).then(function (data) {
    layout = data;
    buildNavigation();
    renderPage();
    var updater = new loader.Updater(collect, apply, { period: function () {
      return chooser.period();
    }, refresh: forceAll });
    window.TessarelUpdater = updater;
    sight = new loader.Sight(function () {
      updater.soon();
    });
    sight.watch(pageViews);
    // A change by the user goes out at once, after the handlers that made it.
    ['input', 'change', 'click', 'keydown'].forEach(function (type) {
      document.addEventListener(type, function () {
        if (pendingChange()) updater.soon();
      });
    });
    updater.start();
  }).catch(function () {
    loader.overlay(false);
  });
})();
