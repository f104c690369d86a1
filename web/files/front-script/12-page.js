  function buildSection(section, depth) {
    var box = el('section', 'tz-section');
    if (section.displayWidget) {
      box.appendChild(el(depth === 0 ? 'h2' : 'h3', 'tz-section-title', labelOf(section.displayWidget)));
    }
    if (section.contents) {
      section.contents.forEach(function (s) {
        box.appendChild(buildSection(s, depth + 1));
      });
    } else if (section.widgets) {
      buildItems(section.widgets, box);
    } else if (section.group) {
      box.appendChild(buildGroup(section.group));
    }
    return box;
  }

  function routePath() {
    var path = location.pathname.slice(prefix.length - 1);
    return path === '' ? '/' : path;
  }

  function currentPage() {
    var pages = layout.contents || [];
    var path = routePath();
    for (var i = 0; i < pages.length; i++) {
      if (pages[i].url === path) return pages[i];
    }
    return pages[0];
  }

  function showLevel() {
    document.body.classList.toggle('tz-level-advanced', level >= 1);
    pageViews.forEach(function (view) {
      var needed = Number(view.root.getAttribute('data-level') || 0);
      view.root.classList.toggle('tz-level-hidden', needed > level);
    });
  }

  function renderPage() {
    var outlet = document.getElementById('tz-page');
    pageViews.forEach(function (view) {
      delete byKey[view.id + ':' + view.index];
    });
    pageViews = [];
    rows = [];
    viewCounts = {};
    navViews.forEach(function (view) {
      viewCounts[view.id] = Math.max(viewCounts[view.id] || 0, view.index + 1);
      view.forced = true;
    });
    outlet.textContent = '';
    var page = currentPage();
    if (!page) return;
    var menu = document.querySelectorAll('#tz-menu a');
    Array.prototype.forEach.call(menu, function (a) {
      a.classList.toggle('tz-current', a.getAttribute('data-url') === page.url);
    });
    var title = el('h1', 'tz-page-title', labelOf(page.displayWidget));
    outlet.appendChild(title);
    (page.contents || []).forEach(function (s) {
      outlet.appendChild(buildSection(s, 0));
    });
    showLevel();
    askFirst();
    summary.forget();
    if (sight) sight.watch(pageViews);
    document.title = labelOf(page.displayWidget) + ' \u2013 ' + (labelOf(layout.displayWidget) || 'Tessarel');
  }

