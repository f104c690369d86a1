  // What the stream sends to each destination, in kbit/s: 192000 / 2040 blocks a
  // second, each one data datagram (its share of the bit rate and its header: 8
  // bytes in version 1, 9 in 2 and 3, 10 in 4), and for every k of them m redundancy
  // datagrams of 11 header bytes and the group's block, the data datagram rounded
  // up to 8 bytes. A group of more than 256 goes without redundancy.
  function sentKbits(bitrate, version, k, m) {
    var blocks = 192000 / 2040;
    var data = (bitrate * 1000) / 8 / blocks + (version === 0 ? 8 : version === 3 ? 10 : 9);
    var redundancy = k > 0 && m > 0 && k + m <= kMaxGroupBlocks ? (m / k) * (11 + Math.ceil(data / 8) * 8) : 0;
    return (blocks * 8 * (data + redundancy)) / 1000;
  }

  // The stream's rate with its redundancy as "Limit rate below" adds it to its margin.
  function limitTotal(bitrate, k, m) {
    return k > 0 && m > 0 && k + m <= kMaxGroupBlocks ? Math.ceil((bitrate * (k + m)) / k) : bitrate;
  }

  function rateText(kbits) {
    return kbits >= 10000 ? (kbits / 1000).toFixed(1) + ' Mbit/s' : Math.round(kbits) + ' kbit/s';
  }

  // Beside the error-correction fields: what the values shown send. A change that sends
  // more than "Limit rate below" lets through, or more than twice today's, asks first.
  function errorCorrectionCost() {
    var k = byKey[kErrorCorrectionSize + ':0'];
    var m = byKey[kErrorCorrectionOverhead + ':0'];
    var version = byKey[kStreamVersion + ':0'];
    if (!k || !m || !version || !k.shown || !m.shown) return;
    var limit = byKey[kLimitRateBelow + ':0'];
    var note = el('span', 'tz-cost');
    note.setAttribute('aria-live', 'polite');
    m.root.querySelector('.tz-control').appendChild(note);
    function bitrate() {
      var v = version.shown();
      var rate = byKey[(v === 0 ? kLegacyBitrate : kBitrate) + ':0'];
      return rate && rate.shown ? { version: v, kbits: rate.shown() } : null;
    }
    function rate(kValue, mValue) {
      var b = bitrate();
      return b ? sentKbits(b.kbits, b.version, kValue, mValue) : null;
    }
    function draw() {
      var now = rate(k.shown(), m.shown());
      note.textContent = now === null ? '' : 'Sends ' + rateText(now) + ' to each destination, stream and redundancy';
    }
    function question(kValue, mValue) {
      var b = bitrate();
      if (!b) return '';
      var today = rate(k.storedValue(), m.storedValue());
      var after = rate(kValue, mValue);
      var allowed = limit && limit.storedValue ? limitTotal(b.kbits, kValue, mValue) + limit.storedValue() : Infinity;
      if (!(after > today) || (after <= allowed && after <= 2 * today)) return '';
      return 'Error correction ' + kValue + ' and ' + mValue + ' sends ' + rateText(after) +
        ' to each destination, today ' + rateText(today) + '. ' + (after > allowed ? '\u201cLimit rate below\u201d lets ' +
        rateText(allowed) + ' through: the datagrams beyond it are lost.' : 'That is more than twice as much.') +
        ' Change it?';
    }
    k.ask = function (value) {
      return question(value, m.shown());
    };
    m.ask = function (value) {
      return question(k.shown(), value);
    };
    [k, m, version, byKey[kBitrate + ':0'], byKey[kLegacyBitrate + ':0']].forEach(function (view) {
      if (view) view.followed = draw;
    });
    draw();
  }

  // The settings whose change takes receivers off air ask first, naming what stops.
  function askFirst() {
    errorCorrectionCost();
    var protect = byKey[kPasswordProtect + ':0'];
    if (protect) {
      protect.ask = function (on) {
        return on ? 'Switch password protection on? Receivers without the stream key stop decoding.'
          : 'Switch password protection off? Receivers that expect the stream key stop decoding.';
      };
    }
    [kPasswordToHash, kActivateHash].forEach(function (id) {
      var button = byKey[id + ':0'];
      if (!button) return;
      // The page sends its own field's text with the press: an empty field has nothing to
      // send, and the press would take what another client left in the program.
      if (id === kPasswordToHash) button.emptyReason = 'No key derived: the password is empty; type a password first';
      else button.emptyReason = 'No key activated: \u201cNew hash\u201d is empty; type a key first';
      button.confirmPress = function () {
        var on = byKey[kPasswordProtect + ':0'];
        if (!on || !on.value) return true;
        return window.confirm('Replace the active stream key? Receivers without the new key stop decoding.');
      };
    });
    var device = byKey[kInputDevice + ':0'];
    if (device) {
      device.ask = function (value) {
        return 'Switch the input to ' + device.optionText(value) + '? The stream pauses while the device reopens.';
      };
    }
    var webPort = byKey[kWebPort + ':0'];
    if (webPort) {
      // The listener moves at once: the question names where the pages are found next.
      // Port 0 asks nothing: the program refuses it from every page, saying why.
      webPort.ask = function (port) {
        if (Number(port) === 0) return '';
        var address = location.protocol + '//' + location.hostname + ':' + port + '/';
        return 'Move the web interface to ' + address + '? It stops answering at ' + location.host + '.';
      };
    }
    var version = byKey[kStreamVersion + ':0'];
    if (version) {
      version.ask = function (value) {
        var name = version.optionText(value);
        return 'Change the stream version to ' + name + '? Every receiver gets another format: receivers ' +
          'that cannot decode ' + name + ' stop.';
      };
    }
  }

