  // The top bar's line on what goes out and what comes in. What actually leaves
  // and arrives is the program's own count, read from the remote-control reply:
  // when a datagram last left for each row switched on with a host, and when the
  // sound card last delivered samples, with the input display's peak level. The
  // rows, the bit rate chosen for the version and protection come from the parameters
  // the pages show, read from the page's records or asked under a view of their own.
  var SUMMARY_VIEW = 99;
  var SUMMARY_PERIOD = 1000;
  var ROWS = 6998;
  var ROW_ON = 4217;
  var ROW_HOST = 4317;
  var BITRATE = 6682;
  var LEGACY_BITRATE = 4016;  // version 1's
  var INPUT_DISPLAY = 10252;
  var ERROR_LIST = 11086;
  // A destination is on air while it took a datagram within this; the input is lost
  // after this long without samples; silent below SILENT_DBFS for SILENT_MS.
  var ON_AIR_MS = 2000;
  var INPUT_LOST_MS = 1000;
  var SILENT_DBFS = -60;
  var SILENT_MS = 10000;
  // How long the bar says the input came back.
  var BACK_MS = 60000;
  var summary = {
    values: {},
    level: null,  // dBFS, or null while unknown
    inputAge: null,  // ms since the last samples; null while unknown
    rowAges: {},  // row -> ms since its last datagram, -1 none
    queueFullAge: null,  // ms since the send queue last refused a datagram; null: never, or unknown
    lostSince: null,  // page time of the last samples, while the input is lost
    backAt: null,  // page time the input came back
    loudAt: null,  // page time the peak was last at or above SILENT_DBFS
    lastAsked: -Infinity,
    asking: false,
    listWanted: true,
    isWatched: function (id) {
      return id === ROWS || id === VERSION || id === BITRATE || id === LEGACY_BITRATE || id === PROTECT ||
        (id >= ROW_ON && id < ROW_ON + 100) ||
        (id >= ROW_HOST && id < ROW_HOST + 100);
    },
    watched: function () {
      var ids = [ROWS, VERSION, BITRATE, LEGACY_BITRATE, PROTECT];
      var count = Math.min(100, Number(summary.values[ROWS]) || 0);
      for (var n = 0; n < count; n++) ids.push(ROW_ON + n, ROW_HOST + n);
      return ids.filter(function (id) {
        return !!WIDGET[id];
      });
    },
    entries: function (now) {
      if (now - summary.lastAsked < SUMMARY_PERIOD) return [];
      summary.lastAsked = now;
      summary.askFacts();
      return summary.watched().filter(function (id) {
        return !byKey[id + ':0'];
      }).map(function (id) {
        return core.entryHead(id, SUMMARY_VIEW, 0, 0, true);
      });
    },
    take: function (r) {
      if (r.id === ROWS) summary.values[r.id] = Number(r.numberText);
      else if (r.id === VERSION || r.id === BITRATE || r.id === LEGACY_BITRATE) summary.values[r.id] = r.value;
      else if (r.text !== undefined) summary.values[r.id] = r.text;
      else summary.values[r.id] = !!r.value;
    },
    // The facts in one remote-control request: the input, each row's datagrams, the messages.
    askFacts: function () {
      if (summary.asking) return;
      var asked = {};
      if (WIDGET[INPUT_DISPLAY]) asked[INPUT_DISPLAY] = {};
      if (WIDGET[RATE_LIMIT]) asked[RATE_LIMIT] = {};
      var count = Math.min(100, Number(summary.values[ROWS]) || 0);
      for (var n = 0; n < count; n++) {
        if (WIDGET[ROW_ON + n]) asked[ROW_ON + n] = {};
      }
      // The list (up to 64 texts) only when its records changed, and once at the start.
      if (WIDGET[ERROR_LIST] && summary.listWanted) asked[ERROR_LIST] = {};
      if (!Object.keys(asked).length) return;
      summary.listWanted = false;
      summary.asking = true;
      fetch(prefix + 'json-1/' + encodeURIComponent(JSON.stringify(asked)), { cache: 'no-store' })
        .then(function (response) {
          return response.ok ? response.json() : null;
        }).then(function (reply) {
          if (!reply && asked[ERROR_LIST]) summary.listWanted = true;
          summary.takeFacts(reply || {}, Date.now());
          if (reply && reply[ERROR_LIST] && messageList) messageList.takeEntries(reply[ERROR_LIST]);
          summary.draw();
          return reply || null;
        }).catch(function () {
          summary.level = null;
          summary.inputAge = null;
          if (asked[ERROR_LIST]) summary.listWanted = true;
          return null;
        }).then(function (reply) {
          summary.asking = false;
          // The list changed while this ask was out: asked again now, not at the next turn.
          if (reply !== null && summary.listWanted) summary.askFacts();
        });
    },
    // Asked again at once, when the list's records show a change the reply tells more of.
    askSoon: function () {
      summary.listWanted = true;
      summary.lastAsked = -Infinity;
      summary.askFacts();
    },
    takeFacts: function (reply, now) {
      var shown = reply[INPUT_DISPLAY];
      // A silent input reads "-inf".
      var db = shown ? (/^-inf/.test(shown.value_db) ? -Infinity : Number(shown.value_db)) : NaN;
      summary.level = shown && shown.value_db !== undefined && !isNaN(db) ? db : null;
      var age = shown && shown.input_age_ms !== undefined ? Number(shown.input_age_ms) : NaN;
      summary.inputAge = isNaN(age) || age < 0 ? null : age;
      if (summary.inputAge !== null && summary.inputAge > INPUT_LOST_MS) {
        if (summary.lostSince === null) summary.lostSince = now - summary.inputAge;
        summary.backAt = null;
      } else if (summary.inputAge !== null && summary.lostSince !== null) {
        summary.lostSince = null;
        summary.backAt = now;
      }
      if (summary.level !== null && (summary.level >= SILENT_DBFS || summary.loudAt === null)) summary.loudAt = now;
      var refused = reply[RATE_LIMIT] ? Number(reply[RATE_LIMIT].queue_full_age_ms) : NaN;
      summary.queueFullAge = isNaN(refused) || refused < 0 ? null : refused;
      summary.rowAges = {};
      Object.keys(reply).forEach(function (key) {
        var row = Number(key) - ROW_ON;
        var item = reply[key];
        if (row >= 0 && row < 100 && item && item.datagram_age_ms !== undefined) {
          summary.rowAges[row] = Number(item.datagram_age_ms);
        }
      });
    },
    peakDbfs: function () {
      if (summary.level === null) return '';
      return summary.level > -Infinity ? summary.level.toFixed(1).replace('-', '\u2212') + ' dBFS' : '\u2212\u221e dBFS';
    },
    inputText: function (now) {
      // The bar beside it names the time.
      if (summary.lostSince !== null) return 'Input lost';
      var peak = summary.peakDbfs();
      if (!peak) return '';
      var text = 'Input peak ' + peak;
      if (summary.loudAt !== null && summary.level < SILENT_DBFS && now - summary.loudAt >= SILENT_MS) {
        text = 'Input silent since ' + clockTime(summary.loudAt);
      }
      if (summary.backAt !== null && now - summary.backAt < BACK_MS) {
        // Short: the bar shares its line with the pages' names.
        text = 'Input back ' + clockTime(summary.backAt) + ' \u00b7 ' + text.replace(/^Input (peak )?/, '');
      }
      return text;
    },
    draw: function () {
      var box = document.getElementById('tz-onair');
      if (!box) return;
      var v = summary.values;
      // Nothing said before the program has told.
      if (v[ROWS] === undefined) return;
      var count = Math.min(100, Number(v[ROWS]) || 0);
      var on = 0;
      var sending = 0;
      var told = false;
      for (var k = 0; k < count; k++) {
        if (v[ROW_ON + k] === undefined) return;
      }
      for (var n = 0; n < count; n++) {
        if (v[ROW_ON + n] !== true || String(v[ROW_HOST + n] || '').trim() === '') continue;
        on++;
        var age = summary.rowAges[n];
        if (age !== undefined) told = true;
        if (age !== undefined && age >= 0 && age <= ON_AIR_MS) sending++;
      }
      // Before the first reply the switched-on rows stand in for what leaves.
      if (!told) sending = on;
      var now = Date.now();
      var air = document.getElementById('tz-onair-stream');
      var input = document.getElementById('tz-onair-input');
      // A bit rate is stored as its kbit/s.
      var chosen = v[VERSION] === undefined ? undefined : Number(v[VERSION]) === 0 ? v[LEGACY_BITRATE] : v[BITRATE];
      var rate = chosen !== undefined ? chosen + ' kbit/s' : '';
      var reason = on === 0 ? 'nothing switched on'
        : summary.lostSince !== null ? 'no input since ' + clockTime(summary.lostSince) : 'no destination reachable';
      air.textContent = sending === 0 ? 'Off air: ' + reason : 'On air to ' + sending + ' destination' +
        (sending === 1 ? '' : 's') + (rate ? ' \u00b7 ' + rate : '') +
        (v[PROTECT] === undefined ? '' : v[PROTECT] ? ' \u00b7 protected' : ' \u00b7 unprotected');
      // A send queue that refuses datagrams: what leaves is not the whole stream. The
      // loss takes the place of rate and protection, so that the bar keeps its width.
      var losing = sending > 0 && summary.queueFullAge !== null && summary.queueFullAge <= ON_AIR_MS;
      if (losing) air.textContent = air.textContent.split(' \u00b7 ')[0] + ' \u00b7 datagrams being lost: send queue full';
      box.classList.toggle('tz-loss-alarm', losing);
      box.classList.toggle('tz-on-air', sending > 0);
      // Switched on and nothing leaves: an alarm, not a state.
      box.classList.toggle('tz-off-air-alarm', sending === 0 && on > 0);
      var said = summary.inputText(now);
      input.textContent = said;
      input.classList.toggle('tz-input-alarm', summary.lostSince !== null || /^Input silent /.test(said));
      Array.prototype.forEach.call(document.querySelectorAll('.tz-metering'), function (node) {
        node.textContent = said;
      });
    },
  };

  // HH:MM:SS of a page time, in the browser's local time.
  function clockTime(ms) {
    var d = new Date(ms);
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map(function (n) {
      return (n < 10 ? '0' : '') + n;
    }).join(':');
  }

