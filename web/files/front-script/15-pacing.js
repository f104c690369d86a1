  // Display kinds: asked at the live pace while in sight.
  var LIVE = [TYPE.WAVE, TYPE.MPX, TYPE.DISPLAYONE, TYPE.DISPLAYTWO, TYPE.DISPLAYDBS];
  var chooser = new loader.Chooser();
  var sight = null;

  var collectedNames = [];  // the changes the last request took, by name

  // The entries of the next request: the views the chooser names, with their pending changes.
  function collect() {
    var entries = [];
    collectedNames = [];
    pageViews.forEach(function (view) {
      if (view.live === undefined) view.live = !!WIDGET[view.id] && LIVE.indexOf(WIDGET[view.id].type) >= 0;
    });
    var chosen = chooser.pick(navViews, pageViews, rows, Date.now());
    for (var i = 0; i < chosen.length; i++) {
      var view = chosen[i];
      if (view.measure) view.measure();
      if (view.change !== '') collectedNames.push(changeName(view));
      entries.push(core.entryHead(view.id, view.index, view.width, view.height, view.forced) + view.change);
      view.forced = false;
      view.change = '';
      view.asked = true;
      if (view.sent) view.sent();
    }
    return entries.concat(summary.entries(Date.now()));
  }

  // A change as the operator made it: the item's name and what its control shows.
  function changeName(view) {
    var root = view.root;
    var value = root.querySelector('.tz-value');
    var select = root.querySelector('select');
    var box = root.querySelector('input[type="checkbox"]');
    var field = root.querySelector('input[type="text"], textarea');
    var shown = value ? value.textContent : select && select.selectedIndex >= 0 ? select.options[select.selectedIndex].text
      : box ? (box.checked ? 'on' : 'off') : field ? field.value : '';
    return (labelOf(view.id) + ' ' + shown).trim();
  }

  // The names of the changes the last request took, or with `all` of those still waiting.
  function changeNames(all) {
    if (!all) return collectedNames;
    return navViews.concat(pageViews).filter(function (view) {
      return view.change !== '';
    }).map(changeName);
  }

  function pendingChange() {
    return navViews.concat(pageViews).some(function (view) {
      return view.change !== '';
    });
  }

  function forceAll() {
    navViews.concat(pageViews).forEach(function (view) {
      view.forced = true;
    });
  }

  function apply(records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      var view = byKey[r.id + ':' + r.view];
      if (!view) continue;
      view.update(r);
      view.told = true;
      view.toldAt = Date.now();
    }
    summary.draw();
    // A destination row shows while any of its widgets is active.
    rows.forEach(function (row) {
      row.root.hidden = row.members.every(function (v) {
        return v.root.hidden;
      });
      updateDestinationRow(row);
    });
  }

  window.addEventListener('popstate', renderPage);
  // Escape closes the open help texts, as it closes the message panel.
  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape') return;
    Array.prototype.forEach.call(document.querySelectorAll('.tz-help'), function (text) {
      if (text.hidden) return;
      text.hidden = true;
      var button = document.querySelector('[aria-controls="' + text.id + '"]');
      if (button) button.setAttribute('aria-expanded', 'false');
    });
  });
  fetch('/layout.json', { cache: 'no-store' }).then(function (response) {
    if (!response.ok) throw new Error('layout ' + response.status);
    return response.json();
  }).then(function (data) {
    layout = data;
    buildNavigation();
    renderPage();
    var updater = new loader.Updater(collect, apply, { period: function () {
      return chooser.period();
    }, refresh: forceAll, named: changeNames });
    window.TessarelUpdater = updater;
    sight = new loader.Sight(function () {
      updater.soon();
    });
    sight.watch(pageViews);
    // A change by the user goes out at once, after the handlers that made it.
    ['input', 'change', 'click', 'keydown'].forEach(function (type) {
      document.addEventListener(type, function () {
        if (pendingChange()) updater.soon();
      });
    });
    updater.start();
    // The bar's figures grow old by themselves, without a reply to draw them.
    setInterval(summary.watch, 500);
  }).catch(function () {
    loader.overlay(false);
  });
})();
