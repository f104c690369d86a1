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
    // What is on air is cut to the bar's row: a click, or Enter or Space on it, shows it whole;
    // another, one elsewhere or Escape cuts it again.
    var onAir = document.getElementById('tz-onair');
    var stream = document.getElementById('tz-onair-stream');
    if (onAir && stream) {
      stream.tabIndex = 0;
      stream.setAttribute('role', 'button');
      stream.setAttribute('aria-expanded', 'false');
      var openOnAir = function (open) {
        onAir.classList.toggle('tz-onair-open', open);
        stream.setAttribute('aria-expanded', String(open));
      };
      document.addEventListener('click', function (event) {
        openOnAir(onAir.contains(event.target) && !onAir.classList.contains('tz-onair-open'));
      });
      stream.addEventListener('keydown', function (event) {
        if (event.key !== 'Enter' && event.key !== ' ') return;
        event.preventDefault();
        openOnAir(!onAir.classList.contains('tz-onair-open'));
      });
      document.addEventListener('keydown', function (event) {
        if (event.key === 'Escape' && onAir.classList.contains('tz-onair-open')) openOnAir(false);
      });
      // Tab to the next control cuts it again; a click is told by the click itself.
      stream.addEventListener('blur', function (event) {
        if (event.relatedTarget) openOnAir(false);
      });
      window.addEventListener('resize', fitBar);
    }
    // The skip link: past the bar to the rows where the page has them, else to its first control.
    var skip = document.getElementById('tz-skip');
    if (skip) {
      var skipTarget = function () {
        var row = rows.length && rows[0].root;
        var within = row && !row.hidden ? row : document.getElementById('tz-page');
        var text = row && !row.hidden ? 'Skip to the destinations' : 'Skip to the settings';
        if (skip.textContent !== text) skip.textContent = text;
        return within.querySelector('input:not([disabled]), select:not([disabled]), button:not([disabled])');
      };
      skip.addEventListener('focus', skipTarget);
      skip.addEventListener('click', function (event) {
        event.preventDefault();
        var target = skipTarget();
        if (target) target.focus();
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


  // The bar's row shared by what is on air and the toast: the on-air text keeps its first
  // words ("On air to 1 of 2", "Off air:", "No answer from the encoder") and the toast gives
  // way first, to the count of what it tells, then to its bell alone.
  var TOAST_TEXT_MIN = 64;
  function fitBar() {
    var box = document.getElementById('tz-onair');
    var stream = document.getElementById('tz-onair-stream');
    if (!box || !stream) return;
    var need = firstWordsWidth(stream);
    stream.style.minWidth = need ? need + 'px' : '';
    box.style.minWidth = need ? 'max(16vw, ' + need + 'px)' : '';
    var item = document.querySelector('.tz-toast');
    if (!item) return;
    item.classList.remove('tz-toast-short', 'tz-toast-bell');
    // Where the web interface moved its address is all that helps: the toast gives it its room.
    if (stream.querySelector('a.tz-moved') && stream.scrollWidth > stream.clientWidth) {
      item.classList.add('tz-toast-short', 'tz-toast-bell');
      return;
    }
    var line = item.querySelector('.tz-toast-text');
    var time = item.querySelector('.tz-toast-time');
    var holder = item.parentNode;
    // Room for some words of the message, after its time where the time shows.
    if (line && line.scrollWidth > line.clientWidth && line.clientWidth < TOAST_TEXT_MIN + (time ? time.offsetWidth : 0)) {
      item.classList.add('tz-toast-short');
    }
    if (item.scrollWidth > item.clientWidth + 1 || (holder && holder.scrollWidth > holder.clientWidth + 1)) {
      item.classList.add('tz-toast-short', 'tz-toast-bell');
    }
  }

  // From the text's start to the end of its first words, with room for the cut's ellipsis.
  var ellipsisWidth = 0;
  var FIRST_WORDS = /^(On air to \d+(?: of \d+)?|Off air:|No answer from the encoder)/;
  function firstWordsWidth(stream) {
    var node = stream.firstChild;
    var first = node && node.nodeType === 3 ? FIRST_WORDS.exec(node.data) : null;
    if (!first) return 0;
    var range = document.createRange();
    range.setStart(node, 0);
    range.setEnd(node, first[0].length);
    var end = range.getBoundingClientRect().right;
    if (!ellipsisWidth) {
      var probe = stream.appendChild(el('span', '', '\u2026'));
      ellipsisWidth = probe.getBoundingClientRect().width;
      probe.remove();
    }
    return Math.ceil(end - stream.getBoundingClientRect().left + ellipsisWidth + 2);
  }
