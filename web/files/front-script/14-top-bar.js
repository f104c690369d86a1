  // The top bar's line on what goes out and what comes in. What actually leaves
  // and arrives is the program's own count, read from the remote-control reply:
  // when a datagram last left for each row switched on with a host, and when the
  // sound card last delivered samples, with the input display's peak level. The
  // rows (their count, switches, hosts and ports) come from the same reply, in sight
  // or not; the bit rate chosen for the version and protection from the page's views
  // or, where the page has none, from the bar's own views of them. A row switched on
  // that sends nothing is named with its reason, in the bar and in the row.
  var SUMMARY_VIEW = 99;
  var SUMMARY_PERIOD = 1000;
  var MAX_ROWS = kDestinationRows;
  // A destination is on air while it took a datagram within this; the input is lost
  // after this long without samples; silent below SILENT_DBFS for SILENT_MS.
  var ON_AIR_MS = 2000;
  // A row switched on, added or moved starts: up to this long before its first datagram
  // or a message about it, it is said to start, not to fail.
  var STARTING_MS = 3000;
  var INPUT_LOST_MS = 1000;
  var SILENT_DBFS = kSilentDbfs;
  var SILENT_MS = kSilentSeconds * 1000;
  // How long the bar says the input came back.
  var BACK_MS = 60000;
  // A read that has not answered within this is no answer: the figures are old.
  var ANSWER_MS = 2500;
  var summary = {
    level: null,  // dBFS, or null while unknown
    inputAge: null,  // ms since the last samples; null while unknown
    rowAges: {},  // row -> ms since its last datagram, -1 none
    queueFullAge: null,  // ms since the send queue last refused a datagram; null: never, or unknown
    keylessAge: null,  // ms since protection last dropped a datagram for want of a valid key; null: never, or unknown
    lostSince: null,  // page time of the last samples, while the input is lost
    backAt: null,  // page time the input came back
    loudAt: null,  // page time the peak was last at or above SILENT_DBFS
    lastAsked: -Infinity,
    asking: false,
    listWanted: true,
    own: [],  // the keys of the bar's own views
    facts: {},  // the rows' count, switches, hosts and ports as the program's reply read them
    factsAt: -Infinity,  // page time that reply was asked
    factsBefore: -Infinity,  // page time the reply before it was asked
    announced: { stream: null, input: null },  // what the live regions last said, by kind
    // Row -> { key: its host and port, at: a page time before it was switched on with them
    // (-Infinity when the page found it so), reason: the last message the list held about
    // it }; null: off.
    rowsSeen: {},
    rowsRead: false,  // the rows' switches were known once: rows after that are switched on here
    answeredAt: null,  // page time of the last read answered
    readFailed: false,  // the last read failed or was refused
    wasOld: false,  // the figures were old when the bar was last drawn
    startedAt: Date.now(),
    webPort: undefined,  // the web port the page first read
    movedTo: '',  // where the web interface went since
    // A parameter as the page shows it, or, where the page has no view of it, as the
    // bar's own view of it (under SUMMARY_VIEW) last read it; undefined until told. The
    // rows as the program's reply read them, unless the page was told since that was
    // asked: the page does not refresh a row out of sight.
    value: function (id) {
      var view = byKey[id + ':0'];
      if (!view || !view.told) view = byKey[id + ':' + SUMMARY_VIEW];
      if (summary.facts.hasOwnProperty(id) && !(view && view.told && view.toldAt > summary.factsAt)) {
        return summary.facts[id];
      }
      return view && view.told ? view.value : undefined;
    },
    rowCount: function () {
      return Math.min(MAX_ROWS, Number(summary.value(kActiveOutputs)) || 0);
    },
    watched: function () {
      var ids = [kActiveOutputs, kStreamVersion, kBitrate, kLegacyBitrate, kPasswordProtect, kWebPort];
      for (var n = 0; n < summary.rowCount(); n++) ids.push(kDestinationOn + n, kDestinationHost + n, kDestinationPort + n);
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
        var key = id + ':' + SUMMARY_VIEW;
        if (!byKey[key]) {
          byKey[key] = factView(id);
          summary.own.push(key);
        }
        return core.entryHead(id, SUMMARY_VIEW, 0, 0, true);
      });
    },
    // A new page: the bar's own views start again, asked at once.
    forget: function () {
      summary.own.forEach(function (key) {
        delete byKey[key];
      });
      summary.own = [];
      summary.lastAsked = -Infinity;
    },
    // The facts in one remote-control request: the input, each row with its datagrams, the messages.
    askFacts: function () {
      if (summary.asking) return;
      var asked = {};
      if (WIDGET[kInputScope]) asked[kInputScope] = {};
      if (WIDGET[kLimitRateBelow]) asked[kLimitRateBelow] = {};
      if (WIDGET[kPasswordProtect]) asked[kPasswordProtect] = {};
      if (WIDGET[kActiveOutputs]) asked[kActiveOutputs] = {};
      var count = summary.rowCount();
      for (var n = 0; n < count; n++) {
        [kDestinationOn, kDestinationHost, kDestinationPort].forEach(function (first) {
          if (WIDGET[first + n]) asked[first + n] = {};
        });
      }
      var askedAt = Date.now();
      // The list (up to 64 texts) only when its records changed, and once at the start.
      if (WIDGET[kErrorList] && summary.listWanted) asked[kErrorList] = {};
      if (!Object.keys(asked).length) return;
      summary.listWanted = false;
      summary.asking = true;
      fetch(prefix + 'json-1/' + encodeURIComponent(JSON.stringify(asked)), { cache: 'no-store' })
        .then(function (response) {
          return response.ok ? response.json() : null;
        }).then(function (reply) {
          // A refusal is no answer: the last figures stay, as old ones.
          if (!reply) throw new Error('refused');
          summary.answeredAt = Date.now();
          summary.readFailed = false;
          summary.takeRows(reply, askedAt);
          summary.takeFacts(reply, Date.now());
          if (reply[kErrorList] && messageList) messageList.takeEntries(reply[kErrorList]);
          summary.draw();
          return reply;
        }).catch(function () {
          summary.readFailed = true;
          if (asked[kErrorList]) summary.listWanted = true;
          summary.draw();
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
      var shown = reply[kInputScope];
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
      var refused = reply[kLimitRateBelow] ? Number(reply[kLimitRateBelow].queue_full_age_ms) : NaN;
      summary.queueFullAge = isNaN(refused) || refused < 0 ? null : refused;
      var dropped = reply[kPasswordProtect] ? Number(reply[kPasswordProtect].no_key_drop_age_ms) : NaN;
      summary.keylessAge = isNaN(dropped) || dropped < 0 ? null : dropped;
      summary.rowAges = {};
      Object.keys(reply).forEach(function (key) {
        var row = Number(key) - kDestinationOn;
        var item = reply[key];
        if (row >= 0 && row < MAX_ROWS && item && item.datagram_age_ms !== undefined) {
          summary.rowAges[row] = Number(item.datagram_age_ms);
        }
      });
    },
    // The rows' count, switches, hosts and ports the reply names.
    takeRows: function (reply, askedAt) {
      var facts = {};
      Object.keys(reply).forEach(function (key) {
        var id = Number(key);
        var item = reply[key];
        if (!item || item.value === undefined) return;
        if (id >= kDestinationOn && id < kDestinationOn + MAX_ROWS) facts[id] = Number(item.value) !== 0;
        else if (id === kActiveOutputs || (id >= kDestinationHost && id < kDestinationHost + MAX_ROWS) ||
          (id >= kDestinationPort && id < kDestinationPort + MAX_ROWS)) facts[id] = String(item.value);
      });
      summary.facts = facts;
      summary.factsBefore = summary.factsAt;
      summary.factsAt = askedAt;
    },
    peakDbfs: function () {
      if (summary.level === null) return '';
      if (summary.level === -Infinity) return '\u2212\u221e dBFS';
      // A peak just below full scale rounds to 0.0, which has no sign.
      var shown = summary.level.toFixed(1);
      return (Number(shown) === 0 ? '0.0' : shown.replace('-', '\u2212')) + ' dBFS';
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
    // What each row switched on with a host does: { sending, starting, reason } by row; null
    // while a switch is unknown.
    rowStates: function () {
      var count = summary.rowCount();
      var states = {};
      var now = Date.now();
      // Without a valid key nothing can leave: that is a row's reason from the start.
      var keyless = !!summary.keylessWords();
      for (var n = 0; n < count; n++) {
        var on = summary.value(kDestinationOn + n);
        if (on === undefined) return null;
        var host = String(summary.value(kDestinationHost + n) || '').trim();
        var port = summary.value(kDestinationPort + n);
        if (!on || host === '') {
          summary.rowsSeen[n] = null;
          continue;
        }
        var key = host + ':' + port;
        var seen = summary.rowsSeen[n];
        if (!seen || seen.key !== key) {
          // The last reply that did not show it: what left before that went elsewhere.
          var replied = summary.facts[kDestinationOn + n] === true &&
            String(summary.facts[kDestinationHost + n] || '').trim() + ':' + summary.facts[kDestinationPort + n] === key;
          seen = summary.rowsSeen[n] = { key: key, reason: '', at: seen === undefined && !summary.rowsRead ? -Infinity
            : Math.min(now, replied ? summary.factsBefore : summary.factsAt) };
        }
        var age = summary.rowAges[n];
        // Before the first reply a row found switched on stands in for what leaves; one
        // switched on since sends once a reply shows a datagram that left after that.
        var sending = age === undefined ? seen.at === -Infinity
          : age >= 0 && age <= ON_AIR_MS && summary.factsAt - age >= seen.at;
        // The list's message about the row stays its reason after the list is cleared.
        var name = rowAddress(host, port === undefined ? '' : String(port).trim());
        var fault = sending ? '' : messageFault(host, name);
        seen.reason = sending ? '' : fault || seen.reason;
        var starting = !sending && !seen.reason && !keyless && now - seen.at < STARTING_MS;
        states[n] = { sending: sending, starting: starting,
          reason: sending || starting ? '' : seen.reason || nothingSent(name, age) };
      }
      summary.rowsRead = true;
      return states;
    },
    // Why a row's state says it sends nothing; '' while it sends or starts.
    whyNot: function (state) {
      if (summary.lostSince !== null) return 'no input';
      if (state.sending || state.starting) return '';
      return summary.keylessWords() ? 'no key for stream protection' : state.reason;
    },
    // Why row `n`, switched on with a host, sends nothing; '' while it sends or is not known.
    notSending: function (n) {
      var states = summary.rowStates();
      return states && states[n] ? summary.whyNot(states[n]) : '';
    },
    // Whether the figures are old: the last read failed, or none answered for a while.
    unanswered: function (now) {
      return summary.readFailed || (summary.answeredAt !== null && now - summary.answeredAt > ANSWER_MS);
    },
    // Called often: the bar is drawn again as soon as its figures grow old.
    watch: function () {
      if (summary.unanswered(Date.now()) !== summary.wasOld) summary.draw();
    },
    // The web port as first read, and where it went when it changes: a page left on the
    // old port still holds its connection, and the reads that fail tell nothing.
    followPort: function () {
      var port = summary.value(kWebPort);
      if (port === undefined || String(port).trim() === '') return;
      port = String(port).trim();
      if (summary.webPort === undefined) summary.webPort = port;
      summary.movedTo = port === summary.webPort || !(Number(port) > 0) ? ''
        : 'http://' + location.hostname + ':' + port + prefix;
    },
    // Why nothing leaves, as the program says it; the destinations only where they are the cause.
    offAirReason: function (on) {
      if (on === 0) return 'nothing switched on';
      if (summary.lostSince !== null) return 'no input since ' + clockTime(summary.lostSince);
      var key = summary.keylessWords();
      if (key) return key;
      if (summary.queueFullAge !== null && summary.queueFullAge <= ON_AIR_MS) return 'send queue full - datagrams are dropped';
      return '';
    },
    // While protection drops datagrams for want of a valid key: the program's words for it
    // where the list holds them, without the time and what follows from it (nothing leaves);
    // else ''.
    keylessWords: function () {
      if (summary.keylessAge === null || summary.keylessAge > ON_AIR_MS) return '';
      var texts = messageList ? messageList.texts() : [];
      for (var i = 0; i < texts.length; i++) {
        var at = texts[i].indexOf(NO_KEY);
        if (at < 0) continue;
        var said = texts[i].slice(at).split(/ - |; /)[0];
        return said.charAt(0).toLowerCase() + said.slice(1);
      }
      return 'stream protection is on but no valid key is loaded';
    },
    draw: function () {
      var box = document.getElementById('tz-onair');
      if (!box) return;
      var now = Date.now();
      var old = summary.unanswered(now);
      summary.followPort();
      // Nothing said before the program has told.
      if (summary.value(kActiveOutputs) === undefined && !old) return;
      var states = summary.rowStates();
      if (!states && !old) return;
      summary.wasOld = old;
      var on = 0;
      var sending = 0;
      var failing = [];
      var starting = [];
      Object.keys(states || {}).forEach(function (n) {
        if (states[n].starting) {
          starting.push(Number(n));
          return;
        }
        on++;
        if (states[n].sending) sending++;
        else failing.push(Number(n));
      });
      // The input lost stops every row: that, not each row, is the reason.
      if (summary.lostSince !== null) sending = 0;
      var air = document.getElementById('tz-onair-stream');
      var input = document.getElementById('tz-onair-input');
      // A bit rate is stored as its kbit/s.
      var version = summary.value(kStreamVersion);
      var chosen = version === undefined ? undefined : summary.value(Number(version) === 0 ? kLegacyBitrate : kBitrate);
      var rate = chosen !== undefined ? chosen + ' kbit/s' : '';
      var protect = summary.value(kPasswordProtect);
      var cause = sending === 0 ? summary.offAirReason(on + starting.length) : '';
      // The first row that does not send, by its number and its reason; the others counted.
      var named = cause ? '' : failing.length ? ' \u00b7 destination ' + (failing[0] + 1) + ': ' +
        states[failing[0]].reason + (failing.length > 1 ? ' \u00b7 ' + (failing.length - 1) + ' more not sending' : '')
        : starting.length ? ' \u00b7 destination ' + (starting[0] + 1) + ' starting' : '';
      var all = on + (summary.lostSince === null ? starting.length : 0);
      // A send queue that refuses datagrams: what leaves is not the whole stream. The
      // loss takes the place of rate and protection, so that the bar keeps its width.
      var losing = sending > 0 && summary.queueFullAge !== null && summary.queueFullAge <= ON_AIR_MS;
      var airText = sending === 0 && on === 0 && named ? 'Off air:' + named.replace(' \u00b7', '')
        : sending === 0 ? 'Off air: ' + (cause || 'no destination reachable') + named : 'On air to ' + sending +
        (sending < all ? ' of ' + all : '') + ' destination' + (all === 1 ? '' : 's') + named +
        (losing ? ' \u00b7 datagrams being lost: send queue full' : (rate ? ' \u00b7 ' + rate : '') +
          (protect === undefined ? '' : protect ? ' \u00b7 protected' : ' \u00b7 unprotected'));
      var said = summary.inputText(now);
      // A row starting is heard once it sends or fails.
      var key = named && !failing.length ? summary.announced.stream : airText.replace(/ for \d+ s\b/g, '');
      if (old) {
        // What the page last read stays in sight, as old: it says nothing of now.
        key = 'No answer from the encoder since ' + clockTime(summary.answeredAt !== null ? summary.answeredAt : summary.startedAt);
        airText = key + (summary.lastRead ? ' \u00b7 last read: ' + summary.lastRead : '');
        said = said ? said + ' (old)' : '';
      } else {
        summary.lastRead = airText;
      }
      if (summary.movedTo) {
        // The address is all that helps: the old figures give it their room.
        key = airText = 'The web interface moved to ' + summary.movedTo;
        said = '';
      }
      showAirText(air, airText, summary.movedTo);
      fitBar();
      box.classList.toggle('tz-no-answer', old || !!summary.movedTo);
      box.classList.toggle('tz-loss-alarm', losing && !old);
      box.classList.toggle('tz-on-air', sending > 0 && !old);
      // Switched on and nothing leaves: an alarm, not a state; some rows not sending: a warning.
      box.classList.toggle('tz-off-air-alarm', sending === 0 && on > 0 && !old);
      box.classList.toggle('tz-some-off-air', sending > 0 && sending < on && !old);
      setText(input, said);
      // A peak at full scale clips: a warning, as the list's "Input level too high!" is.
      var over = summary.lostSince === null && summary.level !== null && summary.level >= 0;
      input.classList.toggle('tz-input-alarm', !old && (summary.lostSince !== null || /^Input silent /.test(said) || over));
      Array.prototype.forEach.call(document.querySelectorAll('.tz-metering'), function (node) {
        setText(node, said);
      });
      // Heard: what is on air when it changes (a count of seconds aside), the input when its
      // state does, not each figure; an alarm that stops the stream at once, the rest politely.
      var inputState = old ? 'old' : summary.lostSince !== null ? 'lost'
        : (said.match(/^Input \w+/) || [''])[0] + (over ? ' over' : '');
      announce(box, {
        stream: { key: key, text: airText, critical: old || losing || (sending === 0 && on > 0) },
        input: { key: inputState, text: old ? '' : said, critical: !old && summary.lostSince !== null },
      });
      // What is on air may take another line: the open message panel stays below it.
      if (messageList) messageList.place();
      rows.forEach(function (row) {
        var state = states && states[row.number - 1];
        var why = state ? summary.whyNot(state) : '';
        showRowState(row, !state ? '' : old ? 'No answer from the encoder' : why ? 'Not sending: ' + why
          : state.starting ? 'Starting' : 'Sending');
      });
    },
  };

  // The head of the program's critical entries while protection has no key: none set, or none valid.
  var NO_KEY = 'Stream protection is on but no ';

  // What is on air, or where the web interface went: the address as a link.
  function showAirText(node, text, link) {
    if (!link) {
      if (node.firstElementChild) node.textContent = '';
      setText(node, text);
      return;
    }
    var a = node.querySelector('a');
    if (a && a.getAttribute('href') === link) return;
    node.textContent = text.slice(0, text.length - link.length);
    a = el('a', 'tz-moved', link);
    a.href = link;
    node.appendChild(a);
  }

  // The bar's own view of a parameter the page does not show: it keeps what the record says.
  function factView(id) {
    var view = { id: id, told: false, value: undefined };
    view.update = function (r) {
      view.told = true;
      view.value = r.numberText !== undefined ? r.numberText : r.text !== undefined ? r.text : r.value;
    };
    return view;
  }

  // Why a row with a host sends nothing, by the program's message about its address; '' where
  // the list holds none.
  function messageFault(host, name) {
    var hostName = host.indexOf(':') >= 0 ? '[' + host + ']' : host;
    var texts = messageList ? messageList.texts() : [];
    // What follows `head` in a text, without the count of repeats the log adds; null where it is not there.
    function after(text, head) {
      var at = text.indexOf(head);
      return at < 0 ? null : text.slice(at + head.length).replace(/ \(\d+ more \w+\)$/, '');
    }
    for (var i = 0; i < texts.length; i++) {
      // The list keeps one entry for a message whose numbers differ: it may name the host with
      // another row's port. A lookup and a route are the host's, whatever the port.
      var lookup = /^\d*: (.*)$/.exec(after(texts[i], 'Failed getting address info for ' + hostName + ':') || '');
      if (lookup) return name + ' does not resolve (' + lookup[1] + ')';
      var send = /^\d*! (.*?)(?: \(\d+\))?$/.exec(after(texts[i], 'Error sending data to socket ' + hostName + ':') || '');
      if (send) return 'sending to ' + name + ' fails (' + send[1] + ')';
      if (after(texts[i], 'Destination ' + name + ' has no valid port') !== null) return name + ' has no valid port';
    }
    return '';
  }

  // Why a row sends nothing where no message says: what the sender's count shows.
  function nothingSent(name, age) {
    return 'nothing sent to ' + name + (age > ON_AIR_MS ? ' for ' + Math.floor(age / 1000) + ' s' : '');
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // The bar's two live regions, polite and assertive, kept out of sight: the figures in sight
  // change every second, which a screen reader would read out each time.
  function liveRegion(box, role) {
    var region = box.querySelector('.tz-said[role="' + role + '"]');
    if (region) return region;
    region = el('span', 'tz-said');
    region.setAttribute('role', role);
    region.style.cssText = 'position:absolute;width:1px;height:1px;margin:-1px;overflow:hidden;' +
      'clip:rect(0 0 0 0);white-space:nowrap;border:0;padding:0';
    box.appendChild(region);
    return region;
  }

  // Says the parts whose key changed since they were last said, in the region of their weight.
  function announce(box, parts) {
    var news = [];
    var critical = false;
    Object.keys(parts).forEach(function (kind) {
      var part = parts[kind];
      if (!part.text || summary.announced[kind] === part.key) return;
      summary.announced[kind] = part.key;
      news.push(part.text);
      critical = critical || part.critical;
    });
    if (!news.length) return;
    setText(liveRegion(box, critical ? 'alert' : 'status'), news.join('. '));
    setText(liveRegion(box, critical ? 'status' : 'alert'), '');
  }

  // A destination row's own line on what it does.
  function showRowState(row, text) {
    if (!row.state || row.state.textContent === text) return;
    row.state.textContent = text;
    row.state.classList.toggle('tz-row-sending', text === 'Sending');
    row.state.classList.toggle('tz-row-failing', /^Not sending/.test(text));
  }

  // HH:MM:SS of a page time, in the browser's local time.
  function clockTime(ms) {
    var d = new Date(ms);
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map(function (n) {
      return (n < 10 ? '0' : '') + n;
    }).join(':');
  }

