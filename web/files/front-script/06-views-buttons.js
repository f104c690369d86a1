  // A button that uses a text field (the layout's `commits`) can be pressed
  // once that field holds text. The field's text goes only with a press the
  // operator confirmed: Cancel sends nothing. The press waits until the program
  // has the text and enables the button, and the field is cleared once the press
  // is answered; a press that never could go takes the text back.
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
      var text = field && field.held ? field.check() : null;
      if (field && field.held && text === null) return;
      if (view.confirmPress && !view.confirmPress()) return;
      if (text !== null) field.send(text);
      if (enabled) press();
      else if (source()) waiting = PRESS_WAIT_REPLIES;
    });
    if (options.commits !== undefined) {
      // The field is built before its button; its typing decides whether the button can be pressed.
      setTimeout(function () {
        var field = source();
        if (field) {
          field.held = true;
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
        } else if (waiting === 0) {
          var unused = source();
          if (unused && unused.held) unused.send('');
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

