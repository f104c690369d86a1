// SPDX-License-Identifier: GPL-3.0-or-later
// Tessarel legacy engine: talks the widget-update protocol for the frames
// settings pages. It lists the page's widgets, sends their entries and the
// user's changes, and hands every update record to the page's update_old_*
// functions or paints it into its canvas. The logic runs without a DOM (a
// host object gives it the page); in a browser it starts on its own.
(function (root) {
  'use strict';

  // The client core is loaded first: in a page by its own script, under Node by the caller.
  var core = typeof module !== 'undefined' && module.exports ? globalThis.TessarelCore : root.TessarelCore;
  var MAX_WS_ERRORS = 10;
  var MAX_LOST = 10;
  var POST_TIMEOUT_MS = 6000;
  var WEB_PORT = 525;  // the web interface's port
  // A field's mark for a value the program did not store. The log holds one
  // line a minute for each setting, the first at once, the rest counted.
  function refusedTitle(text) {
    return '\u201c' + text + '\u201d refused; the log says why, once a minute for each setting';
  }

  function createEngine(host) {
    var pending = {};        // id -> change fields for the next request
    var justChose = {};      // id -> the user has just chosen an entry of this enumeration
    var buttonCounter = 1;   // one counter for every button of the page
    var seen = typeof WeakMap !== 'undefined' ? new WeakMap() : null;
    var steps = {};          // slider id -> step count of its last record
    var request = null;      // the request in flight or to be sent again
    var requestChanges = {}; // ids whose changes the request carries
    var sentTexts = {};      // text id -> the text its change carries
    var outstanding = false;
    var stopped = false;
    var wsErrors = 0;
    var usePost = false;
    var lostInRow = 0;
    var socket = null;
    var webPort;             // the web port as first read

    function widget(id) {
      var all = host.widgets();
      return all ? all[id] : undefined;
    }

    function typeOf(id) {
      var w = widget(id);
      return w ? w.type : undefined;
    }

    // Ends the page's use of a dead session: a new one comes with "/st".
    function sessionExpired() {
      stopped = true;
      host.alert('Your session has expired');
      host.goTop('/st');
    }

    function on_receive(event, record) {
      var KIND = core.KIND;
      var id = record.id;
      var value = record.value;
      var t = typeOf(id);
      if (t === undefined) return;
      switch (t) {
        case KIND.SLIDER: {
          var position = parseFloat(typeof value === 'string' ? unescape(value) : value);
          if (!isFinite(position)) return;
          var count = steps[id] !== undefined ? steps[id] : widget(id).steps || 0;
          pending[id] = core.encodeSlider(position, count);
          break;
        }
        case KIND.BOOL_CHECK:
        case KIND.BOOL_SWITCH:
          pending[id] = core.encodeCheckbox(Number(value) !== 0);
          break;
        case KIND.BUTTON:
          pending[id] = core.encodeButton(buttonCounter++);
          break;
        case KIND.ENUM:
        case KIND.ENUMACTION2:
        case KIND.ENUMACTION2A: {
          var chosen = parseInt(typeof value === 'string' ? unescape(value) : value, 10);
          if (isNaN(chosen)) return;
          pending[id] = core.encodeEnum(chosen);
          justChose[id] = true;
          break;
        }
        case KIND.STRING:
        case KIND.HEX:
        case KIND.DEC: {
          var text = String(t === KIND.STRING ? value : unescape(value));
          try {
            pending[id] = core.encodeText(text);
            sentTexts[id] = text;
            host.textError(id, '');
          } catch (e) {
            // The page is ISO-8859-1: such a text cannot reach the server; the field keeps it.
            host.textError(id, 'Only ISO-8859-1 characters can be sent');
          }
          break;
        }
        default:
          break;
      }
    }

    function buildRequest() {
      var views = {};
      var entries = '';
      var carried = {};
      var list = host.listElements();
      for (var i = 0; i < list.length; i++) {
        var e = list[i];
        var id = e.id;
        var view = views[id] || 0;
        views[id] = view + 1;
        var width = e.canvas ? e.width : 0;
        var height = e.canvas ? e.height : 0;
        var forced = 0;
        var key = e.element || e;
        var last = seen ? seen.get(key) : undefined;
        if (last === undefined || (e.canvas && (last.width !== width || last.height !== height))) forced = 1;
        if (seen) seen.set(key, { width: width, height: height });
        var entry = id + ',' + view + ',' + width + ',' + height + ',' + forced;
        if (view === 0 && pending[id] !== undefined) {
          entry += pending[id];
          carried[id] = true;
          delete pending[id];
        }
        entries += entry + '/';
      }
      requestChanges = carried;
      return '/update' + host.guiIndex() + '/' + entries;
    }

    function failed() {
      outstanding = false;  // the same request goes again
    }

    function apply(records) {
      var KIND = core.KIND;
      for (var i = 0; i < records.length; i++) {
        var r = records[i];
        var id = r.id;
        var t = typeOf(id);
        if (r.kind === KIND.WAVE || r.kind === KIND.MPX) {
          host.paint(id, r.view, r);
          continue;
        }
        switch (t) {
          case KIND.SLIDER:
            if (r.kind !== KIND.SLIDER) break;
            steps[id] = r.steps;
            host.call('update_old_slider', [id, r.enabled, r.valueText, r.steps ? r.position / r.steps : 0]);
            break;
          case KIND.BOOL_CHECK:
          case KIND.BOOL_SWITCH:
            host.call('update_old_checkbox', [id, r.enabled, r.value]);
            break;
          case KIND.BUTTON:
            host.call('update_old_button', [id, r.enabled]);
            break;
          case KIND.ENUM:
          case KIND.ENUMACTION2:
          case KIND.ENUMACTION2A: {
            var reload = false;
            var brute = false;
            if (t !== KIND.ENUMACTION2A) {
              reload = t === KIND.ENUMACTION2;
              brute = pending[id] !== undefined || (justChose[id] === true && r.value >= 32768 && r.value <= 33023);
            }
            delete justChose[id];
            host.call('update_old_enum', [id, r.enabled, r.value, reload, brute]);
            break;
          }
          case KIND.STRING: {
            var w = widget(id);
            if (w && w.is_password) break;  // never filled
            // A text the program did not take is marked as a text it cannot take is.
            if (requestChanges[id] && sentTexts[id] !== undefined) {
              var sent = sentTexts[id];
              delete sentTexts[id];
              host.textError(id, r.text === sent.trim() ? '' : refusedTitle(sent));
            }
            host.call('update_old_string', [id, r.enabled, r.text]);
            break;
          }
          case KIND.DEC:
            // The page's connection outlives a move of the port: it says where the pages went.
            if (id === WEB_PORT && r.kind === KIND.DEC && /^[0-9]+$/.test(r.text)) {
              if (webPort === undefined) webPort = r.text;
              if (host.moved) host.moved(r.text !== webPort && Number(r.text) > 0 ? Number(r.text) : 0);
            }
            // The field keeps what the page wrote; a number the program did not
            // store is marked as a refused text is, and the stored one shown again.
            if (r.kind === KIND.DEC && requestChanges[id] && sentTexts[id] !== undefined) {
              var typed = sentTexts[id];
              delete sentTexts[id];
              var stored = /^[+-]?[0-9]+$/.test(typed) && Number(typed) === Number(r.text);
              host.textError(id, stored ? '' : refusedTitle(typed));
              if (!stored) host.call('update_old_number', [id, r.text]);
            }
            break;
          default:
            break;  // hex fields keep what the page wrote
        }
      }
    }

    function succeeded(bytes) {
      outstanding = false;
      request = null;
      lostInRow = 0;
      var records;
      try {
        records = core.decodeReply(bytes);
      } catch (e) {
        host.warn('Bad reply: ' + e.message);
        return;
      }
      apply(records);
    }

    function onWebSocketError() {
      wsErrors++;
      if (socket) {
        try {
          socket.close();
        } catch (e) {
          // already closed
        }
      }
      socket = null;
      if (wsErrors >= MAX_WS_ERRORS) usePost = true;
      failed();
    }

    function onWebSocketMessage(data) {
      var bytes = new Uint8Array(data);
      var status = bytes.length >= 2 ? (bytes[0] << 8) | bytes[1] : -1;
      if (status === 409) return sessionExpired();
      if (status !== 0) return onWebSocketError();
      succeeded(bytes.subarray(2));
    }

    function openSocket() {
      var s = host.openWebSocket();
      if (!s) {
        usePost = true;
        return null;
      }
      s.binaryType = 'arraybuffer';
      s.onmessage = function (m) {
        onWebSocketMessage(m.data);
      };
      s.onerror = function () {
        if (socket === s) onWebSocketError();
      };
      s.onclose = function () {
        if (socket === s) onWebSocketError();
      };
      socket = s;
      return s;
    }

    function sendWebSocket(path) {
      var s = socket || openSocket();
      if (!s) return sendPost(path);
      if (s.readyState === 1) {
        s.send(path);
      } else {
        s.onopen = function () {
          s.send(path);
        };
      }
    }

    function sendPost(path) {
      host.post(path, POST_TIMEOUT_MS, function (status, bytes) {
        if (status === 200) return succeeded(bytes);
        if (status === 409) return sessionExpired();
        if (status === 0) {
          lostInRow++;
          if (lostInRow >= MAX_LOST) {
            stopped = true;
            host.alert('Connection is lost');
            host.reload();
            return;
          }
          return failed();
        }
        host.alert('HTTP status: ' + status);
        failed();
      });
    }

    // One step of the animation-frame loop: a request when none is out.
    function tick() {
      if (stopped || outstanding) return;
      if (request === null) request = buildRequest();
      outstanding = true;
      if (usePost) sendPost(request);
      else sendWebSocket(request);
    }

    function start() {
      if (host.guiIndex() === undefined) {
        sessionExpired();
        return false;
      }
      return true;
    }

    return {
      on_receive: on_receive,
      tick: tick,
      start: start,
      buildRequest: buildRequest,
      apply: apply,
      state: function () {
        return { usePost: usePost, wsErrors: wsErrors, stopped: stopped, outstanding: outstanding, request: request };
      },
    };
  }

  // The browser's page as the engine's host.
  function browserHost(win) {
    var doc = win.document;
    var classes = ['well-slider', 'switch', 'checkbox', 'btn-checkbox'];
    function each(list, out, canvas) {
      for (var i = 0; i < list.length; i++) {
        var el = list[i];
        var id = parseInt(el.id, 10);
        if (isNaN(id)) continue;
        out.push({ id: id, element: el, canvas: canvas, width: canvas ? el.clientWidth : 0, height: canvas ? el.clientHeight : 0 });
      }
    }
    return {
      widgets: function () {
        return win.WIDGET;
      },
      guiIndex: function () {
        return win.GUI_INDEX;
      },
      listElements: function () {
        var out = [];
        for (var i = 0; i < classes.length; i++) each(doc.getElementsByClassName(classes[i]), out, false);
        each(doc.getElementsByTagName('canvas'), out, true);
        each(doc.getElementsByClassName('oldstyle'), out, false);
        return out;
      },
      call: function (name, args) {
        if (typeof win[name] === 'function') win[name].apply(win, args);
      },
      paint: function (id, view, record) {
        var all = doc.querySelectorAll('canvas[id="' + id + '"]');
        var canvas = all[view];
        if (!canvas || !canvas.getContext) return;
        if (canvas.width !== record.width) canvas.width = record.width;
        if (canvas.height !== record.height) canvas.height = record.height;
        var paint = record.kind === core.KIND.WAVE ? core.paintWave : core.paintMpx;
        paint(canvas.getContext('2d'), record);
      },
      textError: function (id, message) {
        var field = doc.getElementById('string_' + id) || doc.getElementById('slider_' + id);
        if (!field) return;
        field.title = message;
        field.style.outline = message ? '2px solid #FF4040' : '';
      },
      // A line at the top of the page with a link to the web interface on `port`; none for 0.
      moved: function (port) {
        var line = doc.getElementById('tz-moved');
        if (!port) {
          if (line) line.parentNode.removeChild(line);
          return;
        }
        var address = 'http://' + win.location.hostname + ':' + port + '/';
        if (line && line.getAttribute('data-address') === address) return;
        if (!line) {
          line = doc.createElement('p');
          line.id = 'tz-moved';
          line.setAttribute('role', 'alert');
          line.style.cssText = 'margin:0 0 8px;padding:6px 10px;background:#fff3c4;color:#222;font-weight:bold';
          doc.body.insertBefore(line, doc.body.firstChild);
        }
        line.setAttribute('data-address', address);
        line.textContent = 'The web interface moved to ';
        var link = doc.createElement('a');
        link.href = address + 'st';
        link.target = '_top';
        link.textContent = address;
        line.appendChild(link);
      },
      alert: function (text) {
        win.alert(text);
      },
      goTop: function (url) {
        (win.top || win).location.href = url;
      },
      reload: function () {
        win.location.reload();
      },
      warn: function (text) {
        if (win.console) win.console.warn(text);
      },
      openWebSocket: function () {
        if (typeof win.WebSocket !== 'function') return null;
        try {
          return new win.WebSocket('ws://' + win.location.host + '/websocket');
        } catch (e) {
          return null;
        }
      },
      post: function (path, timeout, done) {
        var xhr = new win.XMLHttpRequest();
        var finished = false;
        function finish(status, bytes) {
          if (finished) return;
          finished = true;
          done(status, bytes);
        }
        xhr.open('POST', path, true);
        xhr.responseType = 'arraybuffer';
        xhr.timeout = timeout;
        xhr.onload = function () {
          finish(xhr.status, new Uint8Array(xhr.response || new ArrayBuffer(0)));
        };
        xhr.onerror = xhr.ontimeout = xhr.onabort = function () {
          finish(0, null);
        };
        xhr.send('');
      },
    };
  }

  var api = { createEngine: createEngine, browserHost: browserHost };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = api;
    return;
  }
  root.TessarelLegacy = api;
  var engine = createEngine(browserHost(root));
  // The page's library hands every change to on_receive.
  root.on_receive = engine.on_receive;
  root.addEventListener('load', function () {
    if (!engine.start()) return;
    function frame() {
      engine.tick();
      root.requestAnimationFrame(frame);
    }
    root.requestAnimationFrame(frame);
  });
})(typeof window !== 'undefined' ? window : this);
