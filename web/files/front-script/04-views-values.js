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
      view.value = r.numberText;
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
    // The value at a slider position, in the layout's range (the position where it has none).
    function valueAt(position) {
      if (!options || options.min === undefined || options.max === undefined || !(view.steps > 0)) return position;
      return options.min + (position * (options.max - options.min)) / view.steps;
    }
    // The stored value as a number in the layout's range, and the one the controls
    // show (typed or slid, not yet sent). `view.value` is the stored number's text.
    view.storedValue = function () {
      return valueAt(Number(lastPosition));
    };
    view.shown = function () {
      if (document.activeElement === range || rangeChoice.waiting()) return valueAt(Number(range.value));
      var typedNumber = Number(number.value.trim());
      return number.value.trim() !== '' && !isNaN(typedNumber) ? typedNumber : view.storedValue();
    };
    function followed() {
      if (view.followed) view.followed();
    }
    // What Enter will apply, said by the field, the text and to a screen reader while
    // the keys move the slider; the stored value's once it is back there.
    var storedText = valueTextOf(id);
    function showPosition() {
      var said = storedText;
      var position = Number(range.value);
      if (range.value !== lastPosition && shown && shown.min !== undefined && shown.max !== undefined && view.steps > 0) {
        var figure = (shown.min + (position * (shown.max - shown.min)) / view.steps)
          .toFixed((stored.split('.')[1] || '').length);
        // The program's text with the figure in its place: "4.8 sec" where it said "5.0 sec".
        said = stored !== '' && storedText.indexOf(stored) >= 0 ? storedText.replace(stored, figure) : figure;
        if (!view.editing) number.value = figure;
      } else if (!view.editing) {
        number.value = stored;
      }
      text.textContent = said + unitText(options);
      range.setAttribute('aria-valuetext', said + unitText(options));
    }
    var rangeChoice = deliberate(range, function () {
      if (view.steps > 0 && range.value !== lastPosition) {
        if (!mayChange(view, valueAt(Number(range.value)))) {
          range.value = lastPosition;
          showPosition();
          followed();
          return;
        }
        view.change = core.encodeSlider(Number(range.value) / view.steps, view.steps);
      }
    }, function () {
      range.value = lastPosition;
      showPosition();
      followed();
    });
    range.addEventListener('input', function () {
      showPosition();
      followed();
    });
    number.addEventListener('input', followed);
    number.addEventListener('focus', function () {
      view.editing = true;
    });
    number.addEventListener('blur', function () {
      view.editing = false;
    });
    function commit() {
      if (cancelling || number.value === stored) return;
      // Enter's commit and the change event after it: the number on its way goes once, asked once.
      if (typed && !typed.sent && typed.text === number.value.trim()) return;
      var fault = entryFault('number', number.value.trim(), shown);
      if (fault) {
        refusal.show('\u201c' + number.value + '\u201d refused: ' + fault);
        number.value = stored;
        return;
      }
      refusal.clear();
      // What costs more than it did asks first; Cancel shows the stored value again.
      if (!mayChange(view, Number(number.value.trim()))) {
        number.value = stored;
        followed();
        return;
      }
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
        followed();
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
      view.value = r.numberText;
      follow(r.numberText, r.position, r.steps);
      storedText = r.valueText;
      showPosition();
      if (typed && typed.sent) {
        if (Number(typed.text) !== Number(r.numberText)) {
          refusal.verdict(verdictText(typed.text, typed.before, r.numberText, shown));
        }
        typed = null;
      }
      followed();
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
    // The value the select shows, chosen or stored.
    view.shown = function () {
      return Number(select.value);
    };
    select.addEventListener('change', function () {
      if (view.followed) view.followed();
    });
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      stored = String(r.value);
      view.value = r.value;
      if (!view.change && !choice.waiting()) show(r.value);
      if (view.followed) view.followed();
    };
    return view;
  }

