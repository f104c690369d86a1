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
      view.place();
    }
    // Fixed on a phone: it opens below the bell and below what is on air, within the screen.
    view.place = function () {
      if (panel.hidden || getComputedStyle(panel).position !== 'fixed') return;
      var onAir = document.getElementById('tz-onair');
      var below = Math.max(bell.getBoundingClientRect().bottom, onAir ? onAir.getBoundingClientRect().bottom : 0);
      panel.style.top = Math.round(below + 4) + 'px';
    };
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
        dismiss.title = 'Dismiss: ' + s.text;
        dismiss.setAttribute('aria-label', dismiss.title);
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
    // The texts listed now.
    view.texts = function () {
      return slots.filter(function (s) {
        return s && s.count > 0;
      }).map(function (s) {
        return s.text;
      });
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

