  // The settings whose change takes receivers off air ask first, naming what stops.
  var PROTECT = 5349;
  var TO_HASH = 11285;
  var ACTIVATE = 11287;
  var VERSION = 6637;
  function askFirst() {
    var protect = byKey[PROTECT + ':0'];
    if (protect) {
      protect.ask = function (on) {
        return on ? 'Switch password protection on? Receivers without the stream key stop decoding.'
          : 'Switch password protection off? Receivers that expect the stream key stop decoding.';
      };
    }
    [TO_HASH, ACTIVATE].forEach(function (id) {
      var button = byKey[id + ':0'];
      if (!button) return;
      button.confirmPress = function () {
        var on = byKey[PROTECT + ':0'];
        if (!on || !on.value) return true;
        return window.confirm('Replace the active stream key? Receivers without the new key stop decoding.');
      };
    });
    var version = byKey[VERSION + ':0'];
    if (version) {
      version.ask = function (value) {
        var name = version.optionText(value);
        return 'Change the stream version to ' + name + '? Every receiver gets another format: receivers ' +
          'that cannot decode ' + name + ' stop.';
      };
    }
  }

