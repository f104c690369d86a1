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
    // A typed key is never shown back: the last one that passed the check is what
    // "Activate hash" would send, so a refused text gives way to it.
    var keptKey = '';
    // `held`: a button sends the text with its press (the layout's `commits`); the
    // field itself sends nothing, so that no text waits in the program for a press.
    var view = { id: id, root: f.root, inputs: [input], editing: false, held: false };
    input.addEventListener('focus', function () {
      view.editing = true;
    });
    input.addEventListener('blur', function () {
      view.editing = false;
    });
    // The text as it would be sent, or null when it is refused (the reason shown).
    function check() {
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
        return null;
      }
      refusal.clear();
      input.value = text;
      if (secret && key) keptKey = text;
      return text;
    }
    view.check = check;
    function commit() {
      if (cancelling) return;
      var text = check();
      if (text === null || view.held) return;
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
    // Text that can be used: typed and not refused, or the key a refused text gave way to.
    view.hasText = function () {
      return input.value !== '' && (input.getAttribute('aria-invalid') !== 'true' || (key && input.value === keptKey));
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
      view.value = r.text;
      if (!view.editing && !view.change && !(view.holding && view.holding())) input.value = r.text;
      if (typed && typed.sent) {
        if (r.text !== typed.text) refusal.verdict(decimal ? verdictText(typed.text, typed.before, r.text, options)
          : (r.text === typed.before ? 'Refused' : 'Stored as \u201c' + r.text + '\u201d'));
        typed = null;
      }
    };
    return view;
  }

