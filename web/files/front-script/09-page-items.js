  // An icon that shows a yes-or-no state, named with it: "GPS lock: no".
  function makeStatusIcon(id, options) {
    var root = el('span', 'tz-status-icon');
    root.setAttribute('role', 'img');
    root.appendChild(icon(ICONS[options.icon] || ICONS.info));
    var view = { id: id, root: root };
    function show(on) {
      root.classList.toggle('tz-on', on);
      root.title = labelOf(id) + ': ' + (on ? 'yes' : 'no');
      root.setAttribute('aria-label', root.title);
    }
    show(!!WIDGET[id].value);
    view.update = function (r) {
      show(!!r.value);
      root.hidden = !r.active;
    };
    return view;
  }

  function makeView(id, options) {
    var w = WIDGET[id];
    if (!w) return makeUnsupported(id);
    switch (w.type) {
      case TYPE.SLIDER: return makeSlider(id, options);
      case TYPE.BOOL_CHECK:
      case TYPE.BOOL_SWITCH: return makeBool(id);
      case TYPE.ENUM:
      case TYPE.ENUMACTION2: return makeEnum(id);
      case TYPE.STRING:
      case TYPE.HEX:
      case TYPE.DEC: return makeText(id, options);
      case TYPE.BUTTON: return makeButton(id, options);
      case TYPE.HEADER: return makeHeader(id);
      case TYPE.WAVE: return makeWave(id, options);
      case TYPE.MPX: return makeMpx(id, options);
      case TYPE.VELKORKOEKERROR: return makeErrorList(id);
      case TYPE.DISPLAYONE:
      case TYPE.DISPLAYTWO:
      case TYPE.DISPLAYDBS: return makeMeter(id);
      case TYPE.LINK: return makeLink(id);
      default: return makeUnsupported(id);
    }
  }

  // Layout items into `into`; items above the display level wait for "Advanced".
  function buildItems(items, into) {
    (items || []).forEach(function (item) {
      if (item.group) {
        into.appendChild(buildGroup(item.group));
        return;
      }
      var view = register(makeView(item.widget, item.widgetOptions), pageViews);
      if (item.displayLevel) {
        view.root.classList.add('tz-advanced');
        view.root.setAttribute('data-level', String(item.displayLevel));
      }
      into.appendChild(view.root);
    });
  }

  function buildGroup(group) {
    var box = el('div', 'tz-group tz-' + (group.groupType || 'group'));
    if (group.groupType === 'listGroup') {
      (group.widgets || []).forEach(function (row, n) {
        var line = el('div', 'tz-row');
        var members = [];
        var before = pageViews.length;
        buildItems(row.widgets, line);
        var fields = pageViews.slice(before);
        var buttons = [row.addWidget, row.deleteWidget].map(function (id) {
          if (id === undefined) return null;
          var view = register(makeView(id), pageViews);
          view.root.classList.add('tz-row-button');
          line.appendChild(view.root);
          return view;
        });
        members = pageViews.slice(before);
        // Help in a row names the row, as every row repeats the same settings. Tab goes from
        // field to field of a row, so that a port typed after Tab from the IP lands in the port
        // field: its help is a click away, and in a screen reader's reading order.
        Array.prototype.forEach.call(line.querySelectorAll('.tz-info'), function (button) {
          button.title += ', destination ' + (rows.length + 1);
          button.setAttribute('aria-label', button.title);
          button.tabIndex = -1;
        });
        // So does each control's name: "Destination 2 port", not a row of "Port"s.
        fields.forEach(function (view) {
          (view.inputs || []).forEach(function (input) {
            var name = input.getAttribute('aria-label');
            if (name) input.setAttribute('aria-label', rowControlName(rows.length + 1, name));
          });
        });
        var entry = { root: line, members: members, number: n + 1, on: fields[0], host: fields[1], port: fields[2],
          add: buttons[0], remove: buttons[1] };
        destinationRow(entry);
        rows.push(entry);
        box.appendChild(line);
      });
    } else {
      buildItems(group.widgets, box);
    }
    return box;
  }

