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
      if (open) dropToast();
      panel.hidden = !open;
      bell.setAttribute('aria-expanded', String(open));
      view.place();
    }
    // Below the bell and below what is on air, under the bell as far as the screen allows,
    // "Clear all" on the screen: wherever the bell sits at this width.
    view.place = function () {
      if (panel.hidden) return;
      var onAir = document.getElementById('tz-onair');
      var at = bell.getBoundingClientRect();
      var below = Math.round(Math.max(at.bottom, onAir ? onAir.getBoundingClientRect().bottom : 0) + 4);
      panel.style.top = below + 'px';
      panel.style.maxHeight = Math.max(80, Math.min(window.innerHeight * 0.7, window.innerHeight - below - 8)) + 'px';
      var width = panel.offsetWidth;
      var room = document.documentElement.clientWidth;
      panel.style.left = Math.round(Math.max(8, Math.min(at.right - width, room - 8 - width))) + 'px';
    };
    window.addEventListener('resize', view.place);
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
      var changed = [];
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
        is.slot = slot;
        changed.push(is);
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
      // The open list shows them itself.
      if (changed.length && panel.hidden) toast(fresh, changed);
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

  // The one toast: the newest message, and how many more came while it is up. A slot
  // already told by it brings no new toast; the one it names shows its latest text.
  var shownToast = null;

  function dropToast() {
    if (!shownToast) return;
    clearTimeout(shownToast.timer);
    shownToast.item.remove();
    shownToast = null;
  }

  // The row is narrow: the list has the date, and on a phone the time too.
  function toastText(text) {
    var stamp = /^\d{4}\/\d\d\/\d\d (\d\d:\d\d:\d\d )?/.exec(text);
    return { time: stamp && stamp[1] ? stamp[1] : '', message: text.slice(stamp ? stamp[0].length : 0) };
  }

  // `entries`: the messages to tell; `changed`: every entry that changed, told or not.
  // A toast still up tells the new ones itself: one toast for one outage, however many
  // messages it brings, so that the row never flickers with a toast a second.
  function toast(entries, changed) {
    var box = document.getElementById('tz-toasts');
    if (!box) return;
    var held = shownToast && shownToast.item.isConnected ? shownToast : null;
    var fresh = entries.filter(function (e) {
      return !held || held.slots.indexOf(e.slot) < 0;
    });
    if (!fresh.length) {
      // A text change, not a new message: the box announces only what is added.
      changed.forEach(function (e) {
        if (!held || e.slot !== held.named) return;
        var said = toastText(e.text);
        held.time.data = said.time;
        held.message.data = said.message;
        held.item.title = e.text + held.where;
      });
      fitBar();
      return;
    }
    // The batch comes in slot order, not by age: the latest by its time is named, of
    // those of one second the most severe.
    var named = fresh[0];
    fresh.forEach(function (e) {
      var time = e.text.slice(0, 19);
      var namedTime = named.text.slice(0, 19);
      if (time > namedTime || (time === namedTime && SEVERITIES.indexOf(e.severity) >= SEVERITIES.indexOf(named.severity))) {
        named = e;
      }
    });
    var slots = (held ? held.slots : []).concat(fresh.map(function (e) {
      return e.slot;
    }));
    var item = held ? held.item : el('div', 'tz-toast');
    // The most severe it tells of colours it.
    var severity = held && SEVERITIES.indexOf(held.severity) > SEVERITIES.indexOf(named.severity) ? held.severity
      : named.severity;
    SEVERITIES.forEach(function (name) {
      item.classList.toggle('tz-sev-' + name, name === severity);
    });
    var more = slots.length - 1;
    var where = more ? ' (' + more + ' more in the list)' : '';
    item.title = named.text + where;
    // The list's places it tells of, the named one last.
    item.setAttribute('data-slots', slots.filter(function (slot) {
      return slot !== named.slot;
    }).concat([named.slot]).join(' '));
    var said = toastText(named.text);
    // A new line for a new message: the box's live region reads it out.
    var line = el('span', 'tz-toast-text');
    var time = line.appendChild(el('span', 'tz-toast-time')).appendChild(document.createTextNode(said.time));
    var message = line.appendChild(document.createTextNode(said.message));
    var count = el('span', 'tz-toast-more', more ? ' +' + more + ' more' : '');
    if (more) count.appendChild(el('span', 'tz-toast-where', ' in the list'));
    // Where the row is short it shows the count of what it tells, or only its bell.
    var total = el('span', 'tz-toast-count', slots.length + ' new');
    if (held) {
      item.querySelector('.tz-toast-text').replaceWith(line);
      item.querySelector('.tz-toast-more').replaceWith(count);
      item.querySelector('.tz-toast-count').replaceWith(total);
      clearTimeout(held.timer);
    } else {
      item.appendChild(icon(ICONS.bell, 'tz-toast-icon'));
      item.appendChild(total);
      item.appendChild(line);
      item.appendChild(count);
      item.addEventListener('click', function (event) {
        // Not a click elsewhere, which would close the list it opens.
        event.stopPropagation();
        item.remove();
        var bell = messageList && messageList.root.querySelector('.tz-bell');
        if (bell && bell.getAttribute('aria-expanded') !== 'true') bell.click();
      });
      box.appendChild(item);
    }
    shownToast = { item: item, slots: slots, named: named.slot, severity: severity, time: time, message: message,
      where: where, timer: setTimeout(function () {
        item.remove();
      }, 6000) };
    fitBar();
  }
