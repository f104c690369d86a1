// SPDX-License-Identifier: GPL-3.0-or-later
// Loader and update client of the browser front end: finds the instance
// prefix, loads the widget script of a fresh session and the application,
// and runs the widget-update exchange over a WebSocket, falling back to POST.
(function () {
  'use strict';
  var core = window.TessarelCore;
  var match = /^\/instance(\d+)\//.exec(location.pathname);
  var prefix = match ? '/instance' + match[1] + '/' : '/';

  var REQUEST_TIMEOUT = 6000;
  var FIRST_RETRY = 250;
  var LAST_RETRY = 2000;
  var LOST_AFTER = 3000;
  var SOCKET_ERRORS_BEFORE_POST = 10;
  // How long the news of a restart stays up once the page works again.
  var RESTART_NOTICE = 10000;

  // What the box's button does: renew the session by a reload, or close a notice.
  var buttonAction = null;

  // The overlay with `said`, or with the lost connection's words; `button`
  // labels a focused button that runs `action` (a reload when none).
  function overlay(showRenew, said, button, action) {
    var box = document.getElementById('tz-overlay');
    var renew = document.getElementById('tz-renew');
    var text = document.getElementById('tz-overlay-text');
    if (!box) return;
    var offered = showRenew || !!button;
    text.textContent = said || (showRenew ? 'The session has expired' : 'Connection to the encoder lost');
    renew.textContent = button || 'Renew session';
    renew.hidden = !offered;
    buttonAction = action || null;
    box.hidden = false;
    inertBehind(box, true);
    if (offered) renew.focus();
  }

  function hideOverlay() {
    var box = document.getElementById('tz-overlay');
    if (!box) return;
    box.hidden = true;
    inertBehind(box, false);
  }

  // While the box is up the page behind it takes no key and no click: a change made
  // there could not reach the encoder, yet would show as if it had.
  function inertBehind(box, inert) {
    var parent = box.parentNode;
    if (!parent) return;
    Array.prototype.forEach.call(parent.children, function (node) {
      if (node === box) return;
      if (inert) node.setAttribute('inert', '');
      else node.removeAttribute('inert');
    });
  }

  function twoDigits(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function clockTime(ms) {
    var t = new Date(ms);
    return twoDigits(t.getHours()) + ':' + twoDigits(t.getMinutes()) + ':' + twoDigits(t.getSeconds());
  }

  // The words of a refused connection, from the server's 403 or 421 text.
  function refusalText(status, body) {
    var why = String(body || '').replace(/^No access to this URL!\s*/, '').replace(/\.\s*$/, '');
    var said = 'The encoder refused this page\'s connection (' + status + ')' + (why ? ': ' + why + '.' : '.');
    if (/^Origin /.test(why)) {
      said += ' A proxy in front of it must pass on the Host header the browser sent' +
        ' (nginx: proxy_set_header Host $http_host).';
    }
    return said;
  }

  // The pace: a few requests a second show another client's change within
  // half a second; live displays get 10 updates a second, smooth to the eye,
  // as a scope drawn whole sends its whole width at each one. A hidden tab
  // sends nothing.
  var SETTINGS_PERIOD = 250;
  var LIVE_PERIOD = 100;
  var PROBED_ROWS = 4;

  function tabHidden() {
    return document.hidden === true;
  }

  // The exchange: `collect()` gives the entries of the next request, `apply`
  // takes the records of a reply. Options: `period()`, the pause in ms
  // between two requests; `refresh()`, called when the tab shows again;
  // `named(all)`, the names of the changes the last collect took, or with
  // `all` of those still waiting, for the note after a restart.
  function Updater(collect, apply, options) {
    options = options || {};
    this.collect = collect;
    this.apply = apply;
    this.named = options.named || function () {
      return [];
    };
    this.pendingNames = [];  // the changes the request awaiting its reply carries
    this.period = options.period || function () {
      return SETTINGS_PERIOD;
    };
    this.refresh = options.refresh || function () {};
    this.socket = null;
    this.socketReady = false;
    this.usePost = false;
    this.socketErrors = 0;
    this.pending = null;  // the request text awaiting its reply
    this.timer = 0;
    this.next = 0;  // the timer of the next request
    this.lastSent = -Infinity;
    this.hurry = false;
    this.held = false;  // a retry kept back while the tab is hidden
    this.retryDelay = FIRST_RETRY;
    this.stopped = false;  // the session is gone: nothing more goes out
    this.lastGood = Date.now();
    this.roundTrips = 0;
    this.broken = false;  // the connection broke since the last good reply
    this.postNext = false;  // a socket that never opened: the next try by POST, which tells why
    this.refusal = '';  // the server refused the page's requests: what it said
    this.noticeUntil = 0;  // a restart's notice stays up until then
    this.renewing = false;
  }

  Updater.prototype.start = function () {
    var self = this;
    document.addEventListener('visibilitychange', function () {
      self.visibility();
    });
    this.tick();
    this.watch = setInterval(function () {
      if (self.stopped || tabHidden()) return;
      if (self.noticeUntil && Date.now() >= self.noticeUntil && !self.renewing) {
        self.noticeUntil = 0;
        hideOverlay();
      }
      if (Date.now() - self.lastGood <= LOST_AFTER || self.renewing) return;
      if (self.refusal) overlay(false, self.refusal);
      else overlay(false);
    }, 500);
  };

  // The next request one period after the last one, or at once when hurried.
  Updater.prototype.schedule = function () {
    var self = this;
    clearTimeout(this.next);
    if (this.stopped || this.pending !== null || tabHidden()) return;
    var wait = this.hurry ? 0 : Math.max(0, this.lastSent + this.period() - Date.now());
    this.next = setTimeout(function () {
      self.tick();
    }, wait);
  };

  Updater.prototype.tick = function () {
    clearTimeout(this.next);
    if (this.stopped || this.pending !== null || tabHidden()) return;
    this.hurry = false;
    this.lastSent = Date.now();
    var entries = this.collect();
    this.pendingNames = this.named(false);
    this.send(core.buildRequest(prefix, window.GUI_INDEX, entries));
  };

  // A change by the user goes out at once, or as soon as the awaited reply is in.
  Updater.prototype.soon = function () {
    this.hurry = true;
    this.tick();
  };

  // Hidden: nothing more goes out. Shown again: everything anew, at once, and
  // the lost-connection check counts from now.
  Updater.prototype.visibility = function () {
    if (this.stopped) return;
    if (tabHidden()) {
      clearTimeout(this.next);
      return;
    }
    this.lastGood = Math.max(this.lastGood, Date.now());
    this.refresh();
    if (this.held) {
      this.held = false;
      this.hurry = true;
      this.send(this.pending);
      return;
    }
    this.soon();
  };

  Updater.prototype.send = function (text) {
    var self = this;
    this.pending = text;
    clearTimeout(this.timer);
    this.timer = setTimeout(function () {
      self.failed(true);
    }, REQUEST_TIMEOUT);
    if (!this.usePost && !this.postNext && !this.socket) this.openSocket();
    if (this.usePost || this.postNext) {
      this.postNext = false;
      this.post(text);
      return;
    }
    if (this.socketReady) this.socket.send(text);
  };

  Updater.prototype.openSocket = function () {
    var self = this;
    var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + prefix + 'websocket/';
    var socket;
    try {
      socket = new WebSocket(url);
    } catch (e) {
      this.usePost = true;
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    var opened = false;
    socket.onopen = function () {
      opened = true;
      self.socketReady = true;
      if (self.pending !== null) socket.send(self.pending);
    };
    socket.onmessage = function (event) {
      if (typeof event.data === 'string') return;
      var reply;
      try {
        reply = core.splitReply(event.data, true);
      } catch (e) {
        self.failed(true);
        return;
      }
      self.received(reply.status, reply.body, true);
    };
    var lost = function () {
      if (self.socket !== socket) return;
      self.broken = true;
      // Refused or unreachable: a POST gets a status and the server's words.
      if (!opened) self.postNext = true;
      self.socket = null;
      self.socketReady = false;
      if (self.pending !== null) self.failed(true);
    };
    socket.onerror = lost;
    socket.onclose = lost;
  };

  Updater.prototype.post = function (text) {
    var self = this;
    fetch(text, { method: 'POST', body: '', cache: 'no-store' }).then(function (response) {
      if (response.status === 409) return self.received(409, null, false);
      if (response.status === 403 || response.status === 421) {
        return response.text().then(function (body) {
          self.refused(refusalText(response.status, body));
        });
      }
      if (response.status !== 200) return self.failed(false);
      return response.arrayBuffer().then(function (data) {
        self.received(0, new Uint8Array(data), false);
      });
    }).catch(function () {
      self.broken = true;
      self.failed(false);
    });
  };

  // Refused by the server: said at once, and tried again as any failure is.
  Updater.prototype.refused = function (said) {
    if (this.pending === null || this.stopped) return;
    this.refusal = said;
    overlay(false, said);
    this.failed(false);
  };

  Updater.prototype.received = function (status, body, overSocket) {
    if (this.pending === null || this.stopped) return;
    clearTimeout(this.timer);
    if (status === 409 && this.broken) {
      // No reply, then no session: the program started again. A new session, by itself.
      this.restarted(Date.now());
      return;
    }
    if (status === 409) {
      // The session is gone: no more polling until the page is renewed.
      this.stopped = true;
      this.pending = null;
      clearInterval(this.watch);
      overlay(true);
      return;
    }
    if (status !== 0) {
      this.failed(overSocket);
      return;
    }
    var records;
    try {
      records = core.decodeReply(body);
    } catch (e) {
      // Whole records before a fault still count; the rest is asked again.
      if (e.records) this.apply(e.records);
      this.failed(overSocket);
      return;
    }
    this.pending = null;
    this.pendingNames = [];
    this.retryDelay = FIRST_RETRY;
    this.lastGood = Date.now();
    this.roundTrips++;
    this.broken = false;
    this.refusal = '';
    if (!this.noticeUntil) hideOverlay();
    this.apply(records);
    this.schedule();
  };

  // The program started again at `at`: the page says so, takes a new session
  // from a fresh widget script and goes on with the request it had out, every
  // view asked anew. Without a new session it offers the renewal by hand.
  Updater.prototype.restarted = function (at) {
    var self = this;
    var old = this.pending;
    clearTimeout(this.timer);
    this.pending = null;
    this.renewing = true;
    var said = 'The encoder started again at ' + clockTime(at);
    var close = function () {
      self.noticeUntil = 0;
      hideOverlay();
    };
    overlay(false, said + '; renewing the session\u2026');
    var giveUp = function () {
      self.renewing = false;
      self.stopped = true;
      clearInterval(self.watch);
      overlay(true, said + '; the session could not be renewed');
    };
    fetch(prefix + 'objects.js', { cache: 'no-store' }).then(function (response) {
      return response.ok ? response.text() : '';
    }).then(function (script) {
      var found = /var GUI_INDEX = "(\d+)"/.exec(script);
      if (!found) return giveUp();
      var before = prefix + 'update' + window.GUI_INDEX + '/';
      window.GUI_INDEX = found[1];
      self.renewing = false;
      self.broken = false;
      self.lastGood = Date.now();
      self.noticeUntil = Date.now() + RESTART_NOTICE;
      var resent = old !== null && old.indexOf(before) === 0;
      // The changes that go to the new program: those the request had out, and those still waiting.
      var names = (resent ? self.pendingNames : []).concat(self.named(true));
      overlay(false, said + '. The page took a new session' + (names.length ? ' and sent again: ' + names.join(', ') : '') +
        '.', 'OK', close);
      self.refresh();
      if (resent) {
        self.send(prefix + 'update' + window.GUI_INDEX + '/' + old.slice(before.length));
      } else {
        self.soon();
      }
    }).catch(function () {
      // Gone again while renewing: tried once more, as a lost connection is.
      self.renewing = false;
      self.pending = old;
      self.failed(false);
    });
  };

  // A failed request goes out again unchanged, after a growing pause.
  Updater.prototype.failed = function (overSocket) {
    if (this.stopped || this.pending === null) return;
    var self = this;
    var text = this.pending;
    clearTimeout(this.timer);
    if (overSocket && !this.usePost) {
      this.socketErrors++;
      if (this.socketErrors >= SOCKET_ERRORS_BEFORE_POST) this.usePost = true;
      if (this.socket) {
        var old = this.socket;
        this.socket = null;
        this.socketReady = false;
        old.close();
      }
    }
    var delay = this.retryDelay;
    this.retryDelay = Math.min(this.retryDelay * 2, LAST_RETRY);
    this.timer = setTimeout(function () {
      if (self.stopped) return;
      if (tabHidden()) self.held = true;
      else self.send(text);
    }, delay);
  };

  // Which views a request names. A view carries `inSight`, `live` (a display),
  // `change`, `forced`, `asked` and its element `root`; `rows` are the list
  // rows ({root, members}). Every request: the displays in sight, a change, a
  // view that came into sight (forced), and once each view of a new page, so
  // the server's states decide what shows. At the settings pace besides: the
  // top bar, the views in sight, those the server hides (to learn when they
  // show), the first hidden row after a shown one, and one member of a few
  // other hidden rows in turn, so a row that another client adds appears.
  function Chooser() {
    this.lastSettings = -Infinity;
    this.turn = 0;
    this.live = false;
    this.rows = [];
    this.followUp = false;
  }

  // After a change was sent, or when a row showed since the last request, the
  // next request goes at once and at the settings pace, so the change's
  // effects and the rows after a shown one come in without waiting.
  Chooser.prototype.eager = function () {
    return this.followUp || this.rows.some(function (row) {
      return row.seenHidden && !row.root.hidden;
    });
  };

  function levelHidden(view) {
    return !!view.root.classList && view.root.classList.contains('tz-level-hidden');
  }

  Chooser.prototype.pick = function (nav, page, rows, now) {
    var settings = this.eager() || now - this.lastSettings >= SETTINGS_PERIOD - LIVE_PERIOD / 2;
    if (settings) this.lastSettings = now;
    this.followUp = false;
    var chosen = [];
    var probed = [];
    var live = false;
    var hiddenRows = [];
    rows.forEach(function (row, n) {
      var hidden = !!row.root.hidden;
      row.members.forEach(function (view) {
        view.inHiddenRow = hidden;
      });
      if (!hidden) return;
      if (n === 0 || !rows[n - 1].root.hidden) probed = probed.concat(row.members);
      else hiddenRows.push(row);
    });
    for (var k = 0; k < Math.min(PROBED_ROWS, hiddenRows.length); k++) {
      probed.push(hiddenRows[(this.turn + k) % hiddenRows.length].members[0]);
    }
    if (settings && hiddenRows.length) this.turn = (this.turn + PROBED_ROWS) % hiddenRows.length;
    nav.forEach(function (view) {
      if (settings || view.change || view.forced) chosen.push(view);
    });
    page.forEach(function (view) {
      var shown = view.inSight && !view.inHiddenRow;
      if (view.live && shown) live = true;
      var want = view.change || (view.forced && shown) || (view.live && shown) || (!view.asked && !view.live);
      if (!want && settings) {
        want = shown || (view.root.hidden && !view.inHiddenRow && !levelHidden(view)) ||
          (probed.indexOf(view) >= 0 && !levelHidden(view));
      }
      if (want) chosen.push(view);
    });
    this.live = live;
    this.followUp = chosen.some(function (view) {
      return view.change !== '';
    });
    rows.forEach(function (row) {
      row.seenHidden = !!row.root.hidden;
    });
    this.rows = rows;
    return chosen;
  };

  Chooser.prototype.period = function () {
    if (this.eager()) return 0;
    return this.live ? LIVE_PERIOD : SETTINGS_PERIOD;
  };

  // Keeps `inSight` of each view; one that comes back into sight is marked
  // forced and `kick` is called, so it fills at once.
  function Sight(kick) {
    this.kick = kick;
    this.observer = null;
  }

  Sight.prototype.watch = function (views) {
    if (this.observer) this.observer.disconnect();
    this.observer = null;
    if (typeof IntersectionObserver === 'undefined') {
      views.forEach(function (view) {
        view.inSight = true;
      });
      return;
    }
    var kick = this.kick;
    var byRoot = new Map();
    this.observer = new IntersectionObserver(function (entries) {
      var fresh = false;
      entries.forEach(function (entry) {
        var view = byRoot.get(entry.target);
        if (!view) return;
        if (entry.isIntersecting && !view.inSight) {
          if (view.inSight === false) view.forced = true;
          fresh = true;
        }
        view.inSight = entry.isIntersecting;
      });
      if (fresh) kick();
    }, { rootMargin: '100px 0px' });
    var observer = this.observer;
    views.forEach(function (view) {
      byRoot.set(view.root, view);
      observer.observe(view.root);
    });
  };

  function load(src, done) {
    var script = document.createElement('script');
    script.src = src;
    script.onload = done;
    script.onerror = function () {
      overlay(false);
    };
    document.head.appendChild(script);
  }

  window.TessarelLoader = { prefix: prefix, Updater: Updater, Chooser: Chooser, Sight: Sight, overlay: overlay };
  document.addEventListener('DOMContentLoaded', function () {
    var renew = document.getElementById('tz-renew');
    if (renew) renew.addEventListener('click', function () {
      if (buttonAction) buttonAction();
      else location.reload();
    });
  });
  // No argument: every page load opens a session of its own.
  load(prefix + 'objects.js', function () {
    load('/js/dynamic-min.js');
  });
})();
