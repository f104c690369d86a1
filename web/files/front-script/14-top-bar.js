  // The top bar's line on what goes out and what comes in, from the parameters the
  // pages show: the rows switched on with a host, the rate the rate limiter shows,
  // protection, and the input display's peak level. A parameter the page shows is
  // read from the page's records; the others are asked under a view of their own.
  // The input display's level travels only in the remote-control reply: asked there.
  var SUMMARY_VIEW = 99;
  var SUMMARY_PERIOD = 1000;
  var ROWS = 6998;
  var ROW_ON = 4217;
  var ROW_HOST = 4317;
  var RATE = 4590;
  var INPUT_DISPLAY = 10252;
  var summary = {
    values: {},
    level: null,  // dBFS, or null while unknown
    lastAsked: -Infinity,
    asking: false,
    isWatched: function (id) {
      return id === ROWS || id === RATE || id === PROTECT || (id >= ROW_ON && id < ROW_ON + 100) ||
        (id >= ROW_HOST && id < ROW_HOST + 100);
    },
    watched: function () {
      var ids = [ROWS, RATE, PROTECT];
      var count = Math.min(100, Number(summary.values[ROWS]) || 0);
      for (var n = 0; n < count; n++) ids.push(ROW_ON + n, ROW_HOST + n);
      return ids.filter(function (id) {
        return !!WIDGET[id];
      });
    },
    entries: function (now) {
      if (now - summary.lastAsked < SUMMARY_PERIOD) return [];
      summary.lastAsked = now;
      summary.askLevel();
      return summary.watched().filter(function (id) {
        return !byKey[id + ':0'];
      }).map(function (id) {
        return core.entryHead(id, SUMMARY_VIEW, 0, 0, true);
      });
    },
    take: function (r) {
      if (r.id === ROWS) summary.values[r.id] = Number(r.numberText);
      else if (r.id === RATE) summary.values[r.id] = r.numberText;
      else if (r.text !== undefined) summary.values[r.id] = r.text;
      else summary.values[r.id] = !!r.value;
    },
    askLevel: function () {
      if (summary.asking || !WIDGET[INPUT_DISPLAY]) return;
      summary.asking = true;
      var asked = {};
      asked[INPUT_DISPLAY] = {};
      fetch(prefix + 'json-1/' + encodeURIComponent(JSON.stringify(asked)), { cache: 'no-store' })
        .then(function (response) {
          return response.ok ? response.json() : null;
        }).then(function (reply) {
          var shown = reply && reply[INPUT_DISPLAY];
          // A silent input reads "-inf".
          var db = shown ? (/^-inf/.test(shown.value_db) ? -Infinity : Number(shown.value_db)) : NaN;
          summary.level = shown && shown.value_db !== undefined && !isNaN(db) ? db : null;
          summary.draw();
        }).catch(function () {
          summary.level = null;
        }).then(function () {
          summary.asking = false;
        });
    },
    peakDbfs: function () {
      if (summary.level === null) return '';
      return summary.level > -Infinity ? summary.level.toFixed(1).replace('-', '\u2212') + ' dBFS' : '\u2212\u221e dBFS';
    },
    draw: function () {
      var box = document.getElementById('tz-onair');
      if (!box) return;
      var v = summary.values;
      // Nothing said before the program has told.
      if (v[ROWS] === undefined) return;
      var count = Math.min(100, Number(v[ROWS]) || 0);
      var on = 0;
      for (var k = 0; k < count; k++) {
        if (v[ROW_ON + k] === undefined) return;
      }
      for (var n = 0; n < count; n++) {
        if (v[ROW_ON + n] === true && String(v[ROW_HOST + n] || '').trim() !== '') on++;
      }
      var air = document.getElementById('tz-onair-stream');
      var input = document.getElementById('tz-onair-input');
      var rate = v[RATE] !== undefined ? v[RATE] + ' kbit/s' : '';
      air.textContent = on === 0 ? 'Off air: nothing is sent' : 'On air to ' + on + ' destination' +
        (on === 1 ? '' : 's') + (rate ? ' \u00b7 ' + rate : '') +
        (v[PROTECT] === undefined ? '' : v[PROTECT] ? ' \u00b7 protected' : ' \u00b7 unprotected');
      box.classList.toggle('tz-on-air', on > 0);
      var peak = summary.peakDbfs();
      input.textContent = peak ? 'Input peak ' + peak : '';
      Array.prototype.forEach.call(document.querySelectorAll('.tz-metering'), function (node) {
        node.textContent = peak ? 'Input peak ' + peak : '';
      });
    },
  };

