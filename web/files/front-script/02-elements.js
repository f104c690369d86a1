  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A few named entities appear in help texts; they become their characters.
  var ENTITIES = { nbsp: '\u00a0', amp: '&', lt: '<', gt: '>', quot: '"', apos: '\'', ldquo: '\u201c',
    rdquo: '\u201d', lsquo: '\u2018', rsquo: '\u2019', mdash: '\u2014', ndash: '\u2013', micro: '\u00b5' };
  function plainText(text) {
    return core.recodeLatin1(text).replace(/&([a-z]+);/g, function (all, name) {
      return Object.prototype.hasOwnProperty.call(ENTITIES, name) ? ENTITIES[name] : all;
    });
  }

  function labelOf(id) {
    var w = WIDGET[id];
    return w && w.text && w.text.label ? core.recodeLatin1(w.text.label[0]) : '';
  }

  function valueTextOf(id) {
    var w = WIDGET[id];
    return w && w.text && w.text.value ? core.recodeLatin1(w.text.value[0]) : '';
  }

  function icon(paths, className) {
    var svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', '18');
    svg.setAttribute('height', '18');
    svg.setAttribute('aria-hidden', 'true');
    if (className) svg.setAttribute('class', className);
    paths.forEach(function (d) {
      var p = document.createElementNS(SVG, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    });
    return svg;
  }
  var ICONS = {
    info: ['M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 15h-2v-6h2zm0-8h-2V7h2z'],
    bell: ['M12 22a2 2 0 0 0 2-2h-4a2 2 0 0 0 2 2zm6-6V11a6 6 0 0 0-5-5.9V4a1 1 0 0 0-2 0v1.1A6 6 0 0 0 6 11v5l-2 2v1h16v-1z'],
    satellite: ['M4.9 3.5l3.5 3.5-1.4 1.4-3.5-3.5zM14 9l1.4 1.4-4.2 4.2L9.8 13.2zM15.5 15.1l3.5 3.5-1.4 1.4-3.5-3.5z',
      'M19 13a6 6 0 0 1-6 6v-2a4 4 0 0 0 4-4zm3 0a9 9 0 0 1-9 9v-2a7 7 0 0 0 7-7z'],
    close: ['M6.4 5L12 10.6 17.6 5 19 6.4 13.4 12 19 17.6 17.6 19 12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z'],
  };

  // A view registers under (id, view); the view counts the same id on the page from 0.
  function register(view, list) {
    view.index = viewCounts[view.id] || 0;
    viewCounts[view.id] = view.index + 1;
    view.forced = true;
    view.change = '';
    view.width = view.width || 0;
    view.height = view.height || 0;
    view.root.setAttribute('data-widget', String(view.id));
    view.root.setAttribute('data-view', String(view.index));
    byKey[view.id + ':' + view.index] = view;
    list.push(view);
    return view;
  }

  function setState(view, enabled, active) {
    view.enabled = !!enabled;
    view.active = !!active;
    view.root.classList.toggle('tz-disabled', !enabled);
    view.root.hidden = !active;
    (view.inputs || []).forEach(function (input) {
      input.disabled = !enabled;
    });
  }

  function nextElementId(kind) {
    elementCounter++;
    return 'tz-' + kind + '-' + elementCounter;
  }

  // The name an item shows: the layout's label where the widget has none.
  function nameOf(id, options) {
    return (options && options.label) || labelOf(id);
  }

  // The label line of an item, with the help text behind an info button.
  function itemFrame(id, className, options) {
    var root = el('div', 'tz-item ' + (className || ''));
    var head = el('div', 'tz-label');
    var name = el('span', 'tz-name', nameOf(id, options));
    head.appendChild(name);
    var help = WIDGET[id] && WIDGET[id].help;
    if (help) {
      var button = el('button', 'tz-info');
      button.type = 'button';
      button.title = 'Help: ' + nameOf(id, options);
      button.setAttribute('aria-label', button.title);
      button.setAttribute('aria-expanded', 'false');
      button.appendChild(icon(ICONS.info));
      var text = el('p', 'tz-help', plainText(help));
      text.id = nextElementId('help');
      button.setAttribute('aria-controls', text.id);
      text.hidden = true;
      button.addEventListener('click', function () {
        text.hidden = !text.hidden;
        button.setAttribute('aria-expanded', String(!text.hidden));
      });
      // After its control in Tab order, beside it on the screen: Tab from one field reaches
      // the next field after its own help, never a help before the field it explains.
      root.classList.add('tz-has-help');
      root.appendChild(head);
      var control = el('div', 'tz-control');
      root.appendChild(control);
      root.appendChild(button);
      root.appendChild(text);
      return { root: root, control: control };
    }
    root.appendChild(head);
    var body = el('div', 'tz-control');
    root.appendChild(body);
    return { root: root, control: body };
  }

