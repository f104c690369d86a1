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

  function overlay(showRenew) {
    var box = document.getElementById('tz-overlay');
    var renew = document.getElementById('tz-renew');
    var text = document.getElementById('tz-overlay-text');
    if (!box) return;
    text.textContent = showRenew ? 'The session has expired' : 'Connection to the encoder lost';
    renew.hidden = !showRenew;
    box.hidden = false;
    if (showRenew) renew.focus();
  }

  function hideOverlay() {
    var box = document.getElementById('tz-overlay');
    if (box) box.hidden = true;
  }

  // The exchange: `collect()` gives the entries of the next request, `apply`
  // takes the records of a reply.
  function Updater(collect, apply) {
    this.collect = collect;
    this.apply = apply;
    this.socket = null;
    this.socketReady = false;
    this.usePost = false;
    this.socketErrors = 0;
    this.pending = null;  // the request text awaiting its reply
    this.timer = 0;
    this.retryDelay = FIRST_RETRY;
    this.stopped = false;
    this.lastGood = Date.now();
    this.roundTrips = 0;
  }

  Updater.prototype.start = function () {
    var self = this;
    function frame() {
      if (self.stopped) return;
      self.tick();
      requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);
    // Animation frames pause in hidden tabs; the lost-connection check must not.
    this.watch = setInterval(function () {
      if (!self.stopped && Date.now() - self.lastGood > LOST_AFTER) overlay(false);
    }, 500);
  };

  Updater.prototype.stop = function () {
    this.stopped = true;
    clearTimeout(this.timer);
    clearInterval(this.watch);
    if (this.socket) this.socket.close();
  };

  Updater.prototype.tick = function () {
    if (this.pending !== null) return;
    this.send(core.buildRequest(prefix, window.GUI_INDEX, this.collect()));
  };

  Updater.prototype.send = function (text) {
    var self = this;
    this.pending = text;
    clearTimeout(this.timer);
    this.timer = setTimeout(function () {
      self.failed(true);
    }, REQUEST_TIMEOUT);
    if (!this.usePost && !this.socket) this.openSocket();
    if (this.usePost) {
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
    socket.onopen = function () {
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
      if (response.status !== 200) return self.failed(false);
      return response.arrayBuffer().then(function (data) {
        self.received(0, new Uint8Array(data), false);
      });
    }).catch(function () {
      self.failed(false);
    });
  };

  Updater.prototype.received = function (status, body, overSocket) {
    if (this.pending === null || this.stopped) return;
    clearTimeout(this.timer);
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
    this.retryDelay = FIRST_RETRY;
    this.lastGood = Date.now();
    this.roundTrips++;
    hideOverlay();
    this.apply(records);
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
      if (!self.stopped) self.send(text);
    }, delay);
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

  window.TessarelLoader = { prefix: prefix, Updater: Updater, overlay: overlay };
  document.addEventListener('DOMContentLoaded', function () {
    var renew = document.getElementById('tz-renew');
    if (renew) renew.addEventListener('click', function () {
      location.reload();
    });
  });
  // No argument: every page load opens a session of its own.
  load(prefix + 'objects.js', function () {
    load('/js/dynamic-min.js');
  });
})();
