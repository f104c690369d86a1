  function canvasView(id, className, maxColumns, options) {
    var f = itemFrame(id, className, options);
    var canvas = el('canvas', 'tz-canvas');
    canvas.width = 300;
    canvas.height = DISPLAY_HEIGHT;
    // The picture's text alternative is the display's name.
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', nameOf(id, options) || 'Display');
    f.control.appendChild(canvas);
    var view = { id: id, root: f.root, canvas: canvas, ctx: canvas.getContext('2d'), name: nameOf(id, options) };
    view.measure = function () {
      var width = Math.max(1, Math.min(maxColumns, Math.floor(canvas.clientWidth || canvas.width)));
      if (width !== view.width || DISPLAY_HEIGHT !== view.height) {
        if (view.width) view.forced = true;  // a resized canvas is drawn anew
        view.width = width;
        view.height = DISPLAY_HEIGHT;
      }
    };
    view.fit = function (r) {
      if (canvas.width !== r.width || canvas.height !== r.height) {
        canvas.width = Math.max(1, r.width);
        canvas.height = Math.max(1, r.height);
      }
    };
    return view;
  }

  function makeWave(id, options) {
    var view = canvasView(id, 'tz-wave', kScopeWidthLimit, options);
    var bar = el('div', 'tz-zoom');
    var scale = el('span', 'tz-timescale', '');
    var zoomIn = el('button', 'tz-zoom-in', '+');
    var zoomOut = el('button', 'tz-zoom-out', '\u2212');
    zoomIn.type = zoomOut.type = 'button';
    zoomIn.title = 'Zoom in' + (view.name ? ': ' + view.name : '');
    zoomOut.title = 'Zoom out' + (view.name ? ': ' + view.name : '');
    zoomIn.setAttribute('aria-label', zoomIn.title);
    zoomOut.setAttribute('aria-label', zoomOut.title);
    zoomIn.addEventListener('click', function () {
      view.change = core.encodeZoom(true);
    });
    zoomOut.addEventListener('click', function () {
      view.change = core.encodeZoom(false);
    });
    bar.appendChild(zoomOut);
    bar.appendChild(scale);
    bar.appendChild(zoomIn);
    // A pair of scopes drawn over one time scale zooms together, so that their traces line up.
    if (options && options.sharedZoom) bar.appendChild(el('span', 'tz-note', 'One time scale for both scopes'));
    view.root.querySelector('.tz-control').appendChild(bar);
    view.inputs = [zoomIn, zoomOut];
    view.update = function (r) {
      setState(view, r.enabled, true);
      view.fit(r);
      core.paintWave(view.ctx, r);
      var seconds = r.timeScale / 2048;
      scale.textContent = seconds >= 1 ? seconds.toFixed(2) + ' s' : (seconds * 1000).toFixed(1) + ' ms';
    };
    return view;
  }

  // Axis labels that would overlap the one before are left out.
  function thinTicks(axis) {
    var lastRight = -Infinity;
    Array.prototype.forEach.call(axis.children, function (tick) {
      tick.style.visibility = '';
      var box = tick.getBoundingClientRect();
      if (box.width === 0) return;
      if (box.left < lastRight + 6) tick.style.visibility = 'hidden';
      else lastRight = box.right;
    });
  }

  function makeMpx(id, options) {
    var view = canvasView(id, 'tz-mpx', kMpxWidthLimit, options);
    var axis = el('div', 'tz-axis');
    axis.setAttribute('aria-hidden', 'true');
    for (var k = 0; k <= 60; k += 10) {
      var tick = el('span', 'tz-tick', k + ' kHz');
      tick.style.left = (100 * k) / 62 + '%';
      axis.appendChild(tick);
    }
    view.root.querySelector('.tz-control').appendChild(axis);
    if (window.ResizeObserver) {
      new ResizeObserver(function () {
        thinTicks(axis);
      }).observe(axis);
    }
    view.update = function (r) {
      setState(view, r.enabled, true);
      view.fit(r);
      core.paintMpx(view.ctx, r);
    };
    return view;
  }

  function makeMeter(id) {
    var w = WIDGET[id];
    var f = itemFrame(id, 'tz-meter');
    var channels = w.type === TYPE.DISPLAYTWO ? 2 : 1;
    var bars = [];
    for (var c = 0; c < channels; c++) {
      var bar = el('div', 'tz-bar');
      var fill = el('div', 'tz-fill');
      bar.appendChild(fill);
      f.control.appendChild(bar);
      bars.push(fill);
    }
    var view = { id: id, root: f.root };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
      (r.channels || []).forEach(function (ch, i) {
        if (!bars[i]) return;
        var v = core.meterValue(ch.main);
        bars[i].style.width = v === null ? '0' : Math.min(100, v * 50) + '%';
        bars[i].classList.toggle('tz-over', !!ch.overflow);
      });
    };
    return view;
  }

  function makeLink(id) {
    var w = WIDGET[id];
    var f = itemFrame(id, 'tz-link');
    var url = String(w.url || '');
    // Only links within this site or plain web addresses.
    var link = el('a', '', valueTextOf(id) || labelOf(id) || url);
    if (/^(\/(?!\/)|https?:\/\/)/i.test(url)) link.href = url;
    f.control.appendChild(link);
    var view = { id: id, root: f.root };
    view.update = function (r) {
      setState(view, r.enabled, r.active);
    };
    return view;
  }

  function makeUnsupported(id) {
    var f = itemFrame(id, 'tz-unsupported');
    f.control.appendChild(el('span', 'tz-note', 'not supported'));
    return { id: id, root: f.root, update: function () {} };
  }

