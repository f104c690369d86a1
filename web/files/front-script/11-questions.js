  // The settings whose change takes receivers off air ask first, naming what stops.
  function askFirst() {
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
      // The password the field no longer shows is no password to hash; a key may be typed
      // by another client, and "Activate hash" takes it.
      if (id === kPasswordToHash) button.emptyReason = 'No key derived: the password is empty; type a password first';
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
    var version = byKey[kStreamVersion + ':0'];
    if (version) {
      version.ask = function (value) {
        var name = version.optionText(value);
        return 'Change the stream version to ' + name + '? Every receiver gets another format: receivers ' +
          'that cannot decode ' + name + ' stop.';
      };
    }
  }

