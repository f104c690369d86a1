  // A destination row (switch, host, port, ...) with its "+" and "-": the
  // buttons say what they do, "-" asks before it takes a row that is on, and a
  // row switched on without a host takes the focus to its host field.
  function rowButtonName(view, name) {
    if (!view) return;
    var button = view.inputs[0];
    if (button.getAttribute('aria-label') === name) return;
    button.setAttribute('aria-label', name);
    button.title = name;
  }

  // A row's control by its row: "Destination 2 port"; a name in capitals (IP, NIC) stays so.
  function rowControlName(number, name) {
    return 'Destination ' + number + ' ' + (/^[A-Z]{2}/.test(name) ? name : name.charAt(0).toLowerCase() + name.slice(1));
  }

  function rowValue(view) {
    return view && view.inputs && view.inputs[0] ? view.inputs[0].value : '';
  }

  // A host and port as the program's messages write them: an IPv6 address in brackets.
  function rowAddress(host, port) {
    return (host.indexOf(':') >= 0 ? '[' + host + ']' : host) + ':' + port;
  }

  function destinationRow(row) {
    rowButtonName(row.add, 'Insert a destination above destination ' + row.number);
    rowButtonName(row.remove, 'Remove destination ' + row.number);
    var box = row.on && row.on.inputs && row.on.inputs[0];
    // What the row does, once the top bar knows: sending, or why not.
    row.state = el('span', 'tz-row-state');
    row.state.id = nextElementId('row-state');
    row.root.appendChild(row.state);
    if (box) box.setAttribute('aria-describedby', row.state.id);
    if (row.remove && box) {
      row.remove.confirmPress = function () {
        if (!box.checked) return true;
        var host = rowValue(row.host);
        var address = rowAddress(host, rowValue(row.port));
        return window.confirm('Destination ' + row.number + ' (' + address + ') is switched on. Remove it and ' +
          'stop sending to ' + address + '?');
      };
    }
    if (!box || !row.host) return;
    row.heldHost = null;  // a host typed into a new row, waiting for its port
    box.addEventListener('change', function () {
      row.focusHost = box.checked && rowValue(row.host).trim() === '';
      // A row switched on without a host is new: it sends nowhere until host and port are in.
      row.fresh = row.focusHost;
      row.portIn = false;
      row.heldHost = null;
      if (!box.checked) row.host.hint('');
      // The port a new row shows is no port entered: the field starts empty, to be typed.
      if (row.port) row.port.inputs[0].value = row.fresh ? '' : row.port.stored();
    });
    // A row switched on that sends nothing is not on air: the question says what it is.
    function notSending() {
      var why = summary.notSending(row.number - 1);
      return why ? 'Destination ' + row.number + ' is not sending: ' + why + '. ' : '';
    }
    row.on.ask = function (value) {
      var host = rowValue(row.host).trim();
      if (value || !row.on.value || host === '') return '';
      if (notSending()) return notSending() + 'Switch it off?';
      var address = rowAddress(host, rowValue(row.port));
      return 'Destination ' + row.number + ' (' + address + ') is on air. Switch it off and stop sending to ' +
        address + '?';
    };
    // A new host or port moves a row on air: its receiver stops. The page's stored
    // texts are what the program sends to now.
    function liveAddress() {
      var host = row.host.stored();
      var port = row.port ? row.port.stored() : '';
      if (!row.on.value || host === '' || port === '') return '';
      return rowAddress(host, port);
    }
    function moveQuestion(host, port) {
      var from = liveAddress();
      if (!from) return '';
      var to = rowAddress(host, port);
      if (notSending()) return notSending() + (host === '' ? 'Clear its host?' : 'Move it to ' + to + '?');
      if (host === '') {
        return 'Destination ' + row.number + ' (' + from + ') is on air. Clear its host and stop sending to ' +
          from + '?';
      }
      return 'Move destination ' + row.number + ' from ' + from + ' to ' + to + '? The receiver at ' + from + ' stops.';
    }
    row.host.ask = function (text) {
      return moveQuestion(text, row.port ? row.port.stored() : '');
    };
    if (row.port) {
      row.port.ask = function (text) {
        return moveQuestion(row.host.stored(), text);
      };
      row.port.holding = function () {
        return row.fresh && !row.portIn;
      };
    }
    row.host.holding = function () {
      return row.heldHost !== null;
    };
    row.host.hold = function (text) {
      if (!row.fresh || row.portIn || text === '') return false;
      row.heldHost = text;
      row.host.hint('Sends once the port is entered too');
      return true;
    };
    if (!row.port) return;
    row.port.committed = function () {
      row.portIn = true;
      if (row.heldHost === null) return;
      // Port and host go out in one request: the sender is given both at once.
      row.host.send(row.heldHost);
      row.host.hint('');
      row.heldHost = null;
      row.fresh = false;
    };
  }

  // After each reply: the last "+" adds, and a row switched on waits for its host field.
  function updateDestinationRow(row) {
    if (row.add && row.on) {
      rowButtonName(row.add, row.on.root.hidden ? 'Add a destination'
        : 'Insert a destination above destination ' + row.number);
    }
    if (row.focusHost && row.host.enabled && !row.host.root.hidden) {
      row.focusHost = false;
      row.host.inputs[0].focus();
    }
  }

