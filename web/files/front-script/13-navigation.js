  function buildNavigation() {
    var title = document.getElementById('tz-title');
    if (title && layout.displayWidget) title.textContent = labelOf(layout.displayWidget);
    var version = document.getElementById('tz-version');
    if (version && WIDGET[kSoftwareVersion]) {
      version.textContent = String(WIDGET[kSoftwareVersion].value || valueTextOf(kSoftwareVersion));
    }
    var menu = document.getElementById('tz-menu');
    (layout.contents || []).forEach(function (page) {
      var li = el('li');
      var a = el('a', '', labelOf(page.displayWidget));
      a.href = prefix + page.url.replace(/^\//, '');
      a.setAttribute('data-url', page.url);
      a.addEventListener('click', function (event) {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
        event.preventDefault();
        if (routePath() !== page.url) history.pushState(null, '', a.href);
        renderPage();
      });
      li.appendChild(a);
      menu.appendChild(li);
    });
    // What is on air is cut to the bar's row: a click shows it whole, another or one elsewhere cuts it again.
    var onAir = document.getElementById('tz-onair');
    if (onAir) {
      document.addEventListener('click', function (event) {
        onAir.classList.toggle('tz-onair-open', onAir.contains(event.target) && !onAir.classList.contains('tz-onair-open'));
      });
    }
    var notify = document.getElementById('tz-notify');
    viewCounts = {};
    (layout.notificationWidgets || []).forEach(function (n) {
      var options = n.widgetOptions || {};
      var w = WIDGET[n.widget];
      var view = options.renderAsIcon && w ? makeStatusIcon(n.widget, options) : makeView(n.widget);
      register(view, navViews);
      notify.appendChild(view.root);
    });
    var log = document.getElementById('tz-log');
    if (log) log.href = prefix + 'log/';
    // The "Advanced" choice is the browser's, kept across pages and reloads.
    var advanced = document.getElementById('tz-advanced');
    try {
      advanced.checked = localStorage.getItem(ADVANCED_KEY) === '1';
    } catch (e) {
      advanced.checked = false;
    }
    level = advanced.checked ? 1 : 0;
    advanced.addEventListener('change', function () {
      level = advanced.checked ? 1 : 0;
      try {
        localStorage.setItem(ADVANCED_KEY, advanced.checked ? '1' : '0');
      } catch (e) {
        // Without storage the choice lasts for this page only.
      }
      showLevel();
    });
  }

