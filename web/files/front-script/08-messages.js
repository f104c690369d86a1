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
    var view = { id: id, root: root, seen: false, dismissed: [] };
    function showPanel(open) {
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
      bell.setAttribute('aria-label', 'Messages: ' + shown);
      root.classList.toggle('tz-has-errors', shown > 0);
      if (shown === 0) list.appendChild(el('li', 'tz-empty', 'No messages'));
    }
    view.sent = function () {
      view.dismissed = [];
    };
    view.update = function (r) {
      var fresh = [];
      (r.slots || []).forEach(function (s) {
        var old = slots[s.slot];
        // A message new to its slot (also one that took the place of the oldest, from
        // count 1); a repeat only renews the slot's text and raises its count.
        if (s.count > 0 && (!old || old.count < 1 || (s.count <= old.count && s.text !== old.text))) {
          fresh.push(s.text);
        }
        slots[s.slot] = { count: s.count, text: s.text };
      });
      // More than the toasts can show come in slot order, not by age: one toast counts them.
      if (view.seen && fresh.length > MAX_TOASTS) toast(fresh.length + ' new messages');
      else if (view.seen) fresh.forEach(toast);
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
    while (box.children.length > MAX_TOASTS) box.removeChild(box.firstChild);
    setTimeout(function () {
      item.remove();
    }, 6000);
  }

