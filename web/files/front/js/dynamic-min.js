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

  // The label line of an item, with the help text behind an info button.
  function itemFrame(id, className) {
    var root = el('div', 'tz-item ' + (className || ''));
    var head = el('div', 'tz-label');
    var name = el('span', 'tz-name', labelOf(id));
    head.appendChild(name);
    var help = WIDGET[id] && WIDGET[id].help;
    if (help) {
      var button = el('button', 'tz-info');
      button.type = 'button';
      button.title = 'Help';
      button.setAttribute('aria-label', 'Help');
      button.appendChild(icon(ICONS.info));
      var text = el('p', 'tz-help', plainText(help));
      text.hidden = true;
      button.addEventListener('click', function () {
        text.hidden = !text.hidden;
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

  function makeSlider(id) {
    var w = WIDGET[id];
    var f = itemFrame(id, 'tz-slider');
    var track = el('div', 'tz-track');
    var range = el('input');
    range.type = 'range';
    range.min = '0';
    range.step = '1';
    range.max = String(Math.max(1, Math.round(w.steps || 1)));
    var saved = el('span', 'tz-saved');
    track.appendChild(range);
    track.appendChild(saved);
    var number = el('input', 'tz-number');
    number.type = 'text';
    number.size = 8;
    number.setAttribute('aria-label', labelOf(id));
    var text = el('span', 'tz-value', valueTextOf(id));
    f.control.appendChild(track);
    f.control.appendChild(number);
    f.control.appendChild(text);
    var view = { id: id, root: f.root, inputs: [range, number], steps: Number(w.steps) || 0, editing: false };
    range.value = String(Math.round((Number(w.value) || 0) * view.steps));
    number.value = core.recodeLatin1(w.text.value_number || '');
    range.addEventListener('input', function () {
      if (view.steps > 0) view.change = core.encodeSlider(Number(range.value) / view.steps, view.steps);
    });
    number.addEventListener('focus', function () {
      view.editing = true;
    });
    number.addEventListener('blur', function () {
      view.editing = false;
    });
    number.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        view.change = core.encodeSliderText(number.value);
        number.blur();
      } else if (event.key === 'Escape') {
        number.blur();
      }
    });
    number.addEventListener('change', function () {
      view.change = core.encodeSliderText(number.value);
    });
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      view.steps = r.steps;
      range.max = String(Math.max(1, r.steps));
      if (document.activeElement !== range || !view.change) range.value = String(r.position);
      saved.style.left = (r.steps > 0 ? (100 * r.saved) / r.steps : 0) + '%';
      if (!view.editing) number.value = r.numberText;
      text.textContent = r.valueText;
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
      view.change = core.encodeCheckbox(box.checked !== inverted);
    });
    view.update = function (r) {
      setState(view, r.enabled, r.active);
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
    select.addEventListener('change', function () {
      view.change = core.encodeEnum(Number(select.value));
    });
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      if (!view.change) show(r.value);
    };
    return view;
  }

  function makeText(id) {
    var w = WIDGET[id];
    var f = itemFrame(id, 'tz-text');
    var input = el('input');
    var secret = !!w.is_password;
    input.type = secret ? 'password' : 'text';
    input.autocomplete = secret ? 'new-password' : 'off';
    input.spellcheck = false;
    if (w.max_len > 0) input.maxLength = Number(w.max_len);
    input.setAttribute('aria-label', labelOf(id));
    if (!secret) input.value = core.recodeLatin1(w.value === undefined ? '' : w.value);
    f.control.appendChild(input);
    var view = { id: id, root: f.root, inputs: [input], editing: false };
    input.addEventListener('focus', function () {
      view.editing = true;
    });
    input.addEventListener('blur', function () {
      view.editing = false;
    });
    function commit() {
      view.change = core.encodeTypedText(input.value);
      // A typed password is sent once and never kept on the page.
      if (secret) input.value = '';
    }
    input.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        commit();
        input.blur();
      }
    });
    input.addEventListener('change', function () {
      if (!secret || input.value !== '') commit();
    });
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      // A record never overwrites what the user is typing; a password is never shown.
      if (!secret && !view.editing && !view.change) input.value = r.text;
    };
    return view;
  }

  function makeButton(id) {
    var f = itemFrame(id, 'tz-button');
    var label = labelOf(id);
    var button = el('button', 'tz-press', valueTextOf(id) || label || 'OK');
    button.type = 'button';
    button.setAttribute('aria-label', label);
    f.control.appendChild(button);
    var view = { id: id, root: f.root, inputs: [button] };
    button.addEventListener('click', function () {
      buttonCounter = buttonCounter >= 2147483647 ? 1 : buttonCounter + 1;
      view.change = core.encodeButton(buttonCounter);
    });
    view.update = function (r) {
      setState(view, r.enabled, r.active);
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

  function canvasView(id, className, maxColumns) {
    var f = itemFrame(id, className);
    var canvas = el('canvas', 'tz-canvas');
    canvas.width = 300;
    canvas.height = DISPLAY_HEIGHT;
    f.control.appendChild(canvas);
    var view = { id: id, root: f.root, canvas: canvas, ctx: canvas.getContext('2d') };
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

  function makeWave(id) {
    var view = canvasView(id, 'tz-wave', WAVE_MAX_COLUMNS);
    var bar = el('div', 'tz-zoom');
    var scale = el('span', 'tz-timescale', '');
    var zoomIn = el('button', 'tz-zoom-in', '+');
    var zoomOut = el('button', 'tz-zoom-out', '\u2212');
    zoomIn.type = zoomOut.type = 'button';
    zoomIn.title = 'Zoom in';
    zoomOut.title = 'Zoom out';
    zoomIn.addEventListener('click', function () {
      view.change = core.encodeZoom(true);
    });
    zoomOut.addEventListener('click', function () {
      view.change = core.encodeZoom(false);
    });
    bar.appendChild(zoomOut);
    bar.appendChild(scale);
    bar.appendChild(zoomIn);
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

  function makeMpx(id) {
    var view = canvasView(id, 'tz-mpx', MPX_MAX_COLUMNS);
    var axis = el('div', 'tz-axis');
    for (var k = 0; k <= 60; k += 10) {
      var tick = el('span', 'tz-tick', k + ' kHz');
      tick.style.left = (100 * k) / 62 + '%';
      axis.appendChild(tick);
    }
    view.root.querySelector('.tz-control').appendChild(axis);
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
    bell.appendChild(icon(ICONS.bell));
    var count = el('span', 'tz-count', '0');
    bell.appendChild(count);
    var panel = el('div', 'tz-error-panel');
    panel.hidden = true;
    var list = el('ul', 'tz-error-list');
    var clear = el('button', 'tz-clear', 'Clear all');
    clear.type = 'button';
    panel.appendChild(list);
    panel.appendChild(clear);
    root.appendChild(bell);
    root.appendChild(panel);
    var slots = [];
    var view = { id: id, root: root, seen: false, dismissed: [] };
    bell.addEventListener('click', function () {
      panel.hidden = !panel.hidden;
    });
    clear.addEventListener('click', function () {
      view.dismissed = [-1];
      view.change = core.encodeDismiss(view.dismissed);
    });
    function redraw() {
      list.textContent = '';
      var shown = 0;
      slots.forEach(function (s, slot) {
        if (!s || s.count < 1) return;
        shown++;
        var item = el('li', 'tz-error');
        item.setAttribute('data-slot', String(slot));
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
      root.classList.toggle('tz-has-errors', shown > 0);
      if (shown === 0) list.appendChild(el('li', 'tz-empty', 'No messages'));
    }
    view.sent = function () {
      view.dismissed = [];
    };
    view.update = function (r) {
      (r.slots || []).forEach(function (s) {
        var old = slots[s.slot];
        // A message new to its slot; a repeat only renews the slot's text and count.
        var fresh = s.count > 0 && (!old || old.count < 1);
        slots[s.slot] = { count: s.count, text: s.text };
        if (fresh && view.seen) toast(s.text);
      });
      view.seen = true;
      redraw();
    };
    redraw();
    return view;
  }

  function toast(text) {
    var box = document.getElementById('tz-toasts');
    if (!box) return;
    var item = el('div', 'tz-toast', text);
    item.addEventListener('click', function () {
      item.remove();
    });
    box.appendChild(item);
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

  function makeView(id) {
    var w = WIDGET[id];
    if (!w) return makeUnsupported(id);
    switch (w.type) {
      case TYPE.SLIDER: return makeSlider(id);
      case TYPE.BOOL_CHECK:
      case TYPE.BOOL_SWITCH: return makeBool(id);
      case TYPE.ENUM:
      case TYPE.ENUMACTION2: return makeEnum(id);
      case TYPE.STRING:
      case TYPE.HEX:
      case TYPE.DEC: return makeText(id);
      case TYPE.BUTTON: return makeButton(id);
      case TYPE.HEADER: return makeHeader(id);
      case TYPE.WAVE: return makeWave(id);
      case TYPE.MPX: return makeMpx(id);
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
      var view = register(makeView(item.widget), pageViews);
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
      (group.widgets || []).forEach(function (row) {
        var line = el('div', 'tz-row');
        var members = [];
        var before = pageViews.length;
        buildItems(row.widgets, line);
        [row.addWidget, row.deleteWidget].forEach(function (id) {
          if (id === undefined) return;
          var view = register(makeView(id), pageViews);
          view.root.classList.add('tz-row-button');
          line.appendChild(view.root);
        });
        members = pageViews.slice(before);
        rows.push({ root: line, members: members });
        box.appendChild(line);
      });
    } else {
      buildItems(group.widgets, box);
    }
    return box;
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
    var advanced = document.getElementById('tz-advanced');
    advanced.addEventListener('change', function () {
      level = advanced.checked ? 1 : 0;
      showLevel();
    });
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
    return entries;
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
    }
    // A destination row shows while any of its widgets is active.
    rows.forEach(function (row) {
      row.root.hidden = row.members.every(function (v) {
        return v.root.hidden;
      });
    });
  }

  window.addEventListener('popstate', renderPage);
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
