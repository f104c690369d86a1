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

