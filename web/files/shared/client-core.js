// SPDX-License-Identifier: GPL-3.0-or-later
// Tessarel client core, shared by the browser interfaces: the widget-update
// reply decoder, the record payloads, the text rule, the change encoders and
// the painters of the WAVE and MPX displays. A plain script; under Node it
// exports through module.exports, in a browser it is window.TessarelCore.
// The configure step writes the script the pages get from this one, with the
// program's own value where this one names it between two "@".
(function (root) {
  'use strict';

  // The widget kinds are the widget script's WIDGETTYPE, the program's one list of them,
  // read where they are used: the widget script loads after this file.
  function kinds() {
    if (!root.WIDGETTYPE) throw ReplyError('no widget kinds: the widget script has not run');
    return root.WIDGETTYPE;
  }
  var TERMINATOR = @kRecordEnd@;

  function ReplyError(message) {
    var e = new Error(message);
    e.name = 'ReplyError';
    Object.setPrototypeOf(e, ReplyError.prototype);
    return e;
  }
  ReplyError.prototype = Object.create(Error.prototype);
  ReplyError.prototype.constructor = ReplyError;

  // The reply's bytes as 16-bit little-endian words.
  function wordsOf(data) {
    var bytes;
    if (data instanceof Uint8Array) bytes = data;
    else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    else throw ReplyError('reply is not binary');
    if (bytes.length % 2 !== 0) throw ReplyError('reply has an odd number of bytes');
    var words = new Uint16Array(bytes.length / 2);
    for (var i = 0; i < words.length; i++) words[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    return words;
  }

  // Valid UTF-8 decodes as UTF-8; every other byte is its Latin-1 character.
  function decodeBytes(bytes) {
    var out = '';
    var i = 0;
    while (i < bytes.length) {
      var b = bytes[i];
      var need = b >= 0xc2 && b <= 0xdf ? 1 : b >= 0xe0 && b <= 0xef ? 2 : b >= 0xf0 && b <= 0xf4 ? 3 : 0;
      if (need > 0 && i + need < bytes.length) {
        var cp = b & (need === 1 ? 0x1f : need === 2 ? 0x0f : 0x07);
        var ok = true;
        for (var k = 1; k <= need && ok; k++) {
          var c = bytes[i + k];
          if ((c & 0xc0) !== 0x80) ok = false;
          else cp = (cp << 6) | (c & 0x3f);
        }
        var min = need === 1 ? 0x80 : need === 2 ? 0x800 : 0x10000;
        if (ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff)) {
          out += String.fromCodePoint(cp);
          i += need + 1;
          continue;
        }
      }
      out += String.fromCharCode(b);
      i++;
    }
    return out;
  }

  // A text read as ISO-8859-1 (one character a byte), under the text rule:
  // UTF-8 sequences in it become their characters.
  function recodeLatin1(text) {
    text = String(text);
    if (!/[\u0080-\u00ff]/.test(text) || /[^\u0000-\u00ff]/.test(text)) return text;
    var bytes = new Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return decodeBytes(bytes);
  }

  // `count` words packed high byte first; a low byte of 0 ends the text.
  function textOfWords(words, start, count, byteLength) {
    var bytes = [];
    for (var i = 0; i < count; i++) {
      var w = words[start + i];
      bytes.push(w >> 8);
      bytes.push(w & 0xff);
    }
    if (byteLength !== undefined) bytes.length = Math.min(byteLength, bytes.length);
    else if (bytes.length > 0 && bytes[bytes.length - 1] === 0) bytes.length -= 1;
    return decodeBytes(bytes);
  }

  function pair(words, at) {
    return words[at] + 65536 * words[at + 1];
  }

  function signed32(value) {
    return value >= 2147483648 ? value - 4294967296 : value;
  }

  function signed16(value) {
    return value >= 32768 ? value - 65536 : value;
  }

  // Fields of a record whose header is at `at` and whose length word is `length`.
  function payload(kind, words, at, length) {
    var KIND = kinds();
    var end = at + 3 + length;  // the terminator's position
    var need = function (count) {
      if (at + 4 + count > end) throw ReplyError('record of kind ' + kind + ' is too short');
    };
    var r = {};
    switch (kind) {
      case KIND.SLIDER: {
        need(11);
        r.enabled = words[at + 6];
        r.active = words[at + 7];
        r.steps = pair(words, at + 8);
        r.position = pair(words, at + 10);
        r.saved = pair(words, at + 12);
        var l1 = words[at + 14];
        var w1 = (l1 + 1) >> 1;
        need(11 + w1 + 1);
        r.valueText = textOfWords(words, at + 15, w1, l1);
        var l2 = words[at + 15 + w1];
        var w2 = (l2 + 1) >> 1;
        need(11 + w1 + 1 + w2);
        r.numberText = textOfWords(words, at + 16 + w1, w2, l2);
        return r;
      }
      case KIND.BOOL_CHECK:
      case KIND.BOOL_SWITCH:
        need(5);
        r.enabled = words[at + 6];
        r.active = words[at + 7];
        r.value = words[at + 8];
        return r;
      case KIND.STRING:
      case KIND.DEC:
      case KIND.HEX:
        need(4);
        r.enabled = words[at + 6];
        r.active = words[at + 7];
        r.text = textOfWords(words, at + 8, end - (at + 8));
        return r;
      case KIND.ENUM:
      case KIND.ENUMACTION2:
        need(4);
        r.enabled = words[at + 4];
        r.active = words[at + 5];
        r.value = signed32(pair(words, at + 6));
        return r;
      case KIND.BUTTON:
      case KIND.HEADER:
      case KIND.DISPLAYDBS:
        need(2);
        r.enabled = words[at + 4];
        r.active = words[at + 5];
        return r;
      case KIND.WAVE: {
        need(7);
        r.width = words[at + 4];
        r.height = words[at + 5];
        r.enabled = words[at + 6];
        r.fullRedraw = words[at + 7];
        r.scroll = signed16(words[at + 8]);
        r.firstColumn = words[at + 9];
        r.timeScale = words[at + 10];
        var n = Math.floor((end - (at + 11)) / 8);
        r.columns = [];
        for (var j = 0; j < n; j++) r.columns.push(Array.prototype.slice.call(words, at + 11 + 8 * j, at + 19 + 8 * j));
        return r;
      }
      case KIND.VELKORKOEKERROR: {
        // The error-list table: slot, count, and for a listed message its
        // even byte length and text.
        need(3);
        r.enabled = words[at + 6];
        r.slots = [];
        var p = at + 7;
        while (p < end) {
          if (p + 2 > end) throw ReplyError('error list cut at word ' + p);
          var slot = { slot: words[p], count: words[p + 1], text: '' };
          p += 2;
          if (slot.count > 0) {
            if (p + 1 > end) throw ReplyError('error list cut at word ' + p);
            var bytesLength = words[p];
            var textWords = (bytesLength + 1) >> 1;
            if (p + 1 + textWords > end) throw ReplyError('error list text cut at word ' + p);
            slot.text = textOfWords(words, p + 1, textWords);
            var nul = slot.text.indexOf('\u0000');
            if (nul >= 0) slot.text = slot.text.slice(0, nul);
            p += 1 + textWords;
          }
          r.slots.push(slot);
        }
        return r;
      }
      case KIND.DISPLAYONE:
        need(11);
        r.enabled = words[at + 6];
        r.active = 1;
        r.dbs = words[at + 7];
        r.alignRight = words[at + 8];
        r.channels = [{ main: words[at + 9], extra: words[at + 10], overlay: words[at + 11], median: words[at + 12] }];
        return r;
      case KIND.DISPLAYTWO:
        need(17);
        r.enabled = words[at + 6];
        r.active = words[at + 7];
        r.dbs = words[at + 8];
        r.alignRight = words[at + 9];
        r.channels = [0, 1].map(function (ch) {
          return { main: words[at + 10 + ch], extra: words[at + 12 + ch], overlay: words[at + 14 + ch],
            median: words[at + 16 + ch], overflow: words[at + 19 + ch] };
        });
        r.gateMode = words[at + 18];
        return r;
      case KIND.MPX: {
        need(3);
        r.width = words[at + 4];
        r.height = words[at + 5];
        r.enabled = words[at + 6];
        var m = Math.floor((end - (at + 7)) / 6);
        r.columns = [];
        for (var c = 0; c < m; c++) r.columns.push(Array.prototype.slice.call(words, at + 7 + 6 * c, at + 13 + 6 * c));
        return r;
      }
      default:
        return null;
    }
  }

  // Records of a reply: {kind, id, view, ...}. Unknown kinds are skipped by
  // their length; a cut record or a missing terminator is a ReplyError.
  function decodeReply(data) {
    var words = wordsOf(data);
    var records = [];
    try {
      decodeInto(words, records);
    } catch (e) {
      // The complete records before the fault stay usable.
      if (e instanceof ReplyError) e.records = records;
      throw e;
    }
    return records;
  }

  function decodeInto(words, records) {
    var at = 0;
    while (at < words.length) {
      if (at + 4 > words.length) throw ReplyError('record header cut at word ' + at);
      var kind = words[at];
      var length = words[at + 1];
      if (length < 1) throw ReplyError('record length 0 at word ' + at);
      var end = at + 3 + length;
      if (end >= words.length) throw ReplyError('record cut at word ' + at);
      if (words[end] !== TERMINATOR) throw ReplyError('missing terminator at word ' + end);
      var r = payload(kind, words, at, length);
      if (r) {
        r.kind = kind;
        r.id = words[at + 2];
        r.view = words[at + 3];
        records.push(r);
      }
      at = end + 1;
    }
  }

  // A reply's payload: over WebSocket a big-endian status word comes first
  // (0: records follow), a POST reply carries the words alone.
  function splitReply(data, withStatus) {
    var bytes;
    if (data instanceof Uint8Array) bytes = data;
    else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    else throw ReplyError('reply is not binary');
    if (!withStatus) return { status: 0, body: bytes };
    if (bytes.length < 2) throw ReplyError('reply has no status');
    return { status: (bytes[0] << 8) | bytes[1], body: bytes.subarray(2) };
  }

  // One update request: the entries, each ending in "/".
  function buildRequest(prefix, guiIndex, entries) {
    var out = prefix + 'update' + guiIndex + '/';
    for (var i = 0; i < entries.length; i++) out += entries[i] + '/';
    return out;
  }

  // The head of an entry: id, view, canvas width and height, forced.
  function entryHead(id, view, width, height, forced) {
    return id + ',' + view + ',' + (width | 0) + ',' + (height | 0) + ',' + (forced ? 1 : 0);
  }

  // Change fields of an entry, as the server reads them.
  function lowHigh(value) {
    var u = value >>> 0;
    return ',' + (u & 0xffff) + ',' + (u >>> 16);
  }

  function encodeSlider(position, steps) {
    return ',1' + lowHigh(Math.floor(position * steps + 0.5));
  }

  function encodeCheckbox(value) {
    return value ? ',1' : ',0';
  }

  function encodeButton(counter) {
    return ',' + counter;
  }

  function encodeEnum(value) {
    return lowHigh(value);
  }

  // The UTF-8 bytes of a text, one field each.
  function utf8Fields(text) {
    var out = '';
    var bytes = new TextEncoder().encode(text);
    for (var i = 0; i < bytes.length; i++) out += ',' + bytes[i];
    return out;
  }

  // Typed text of a text field: ",0" then its UTF-8 bytes.
  function encodeTypedText(text) {
    return ',0' + utf8Fields(text);
  }

  // Typed number text of a slider: ",2" then its UTF-8 bytes.
  function encodeSliderText(text) {
    return ',2' + utf8Fields(text);
  }

  // Zoom steps of a scope; dismissals of the error list (-1: all).
  var ZOOM_IN = 32758;
  var ZOOM_OUT = 32778;
  function encodeZoom(zoomIn) {
    return ',' + (zoomIn ? ZOOM_IN : ZOOM_OUT);
  }

  function encodeDismiss(slots) {
    var out = '';
    for (var i = 0; i < slots.length; i++) out += ',' + (slots[i] | 0);
    return out;
  }

  // A meter word as a fraction of full scale; none when 65535 or above 2.
  function meterValue(word) {
    if (word === 65535) return null;
    var v = word / 16384;
    return v > 2 ? null : v;
  }

  // ",0" and one code per character; a character above U+00FF cannot travel.
  function encodeText(text) {
    var out = ',0';
    for (var i = 0; i < text.length; i++) {
      var code = text.charCodeAt(i);
      if (code > 0xff) throw new RangeError('character not in ISO-8859-1: ' + text.charAt(i));
      out += ',' + code;
    }
    return out;
  }

  // The three intensities of a display column, strongest last.
  var SHADES = ['#305070', '#5090C0', '#A0E0FF'];
  var RED = ['#602020', '#B03030', '#FF6060'];
  // The start row of a column's level that holds nothing.
  var EMPTY_START = @kEmptyMin@;
  var DISABLED = '#404850';
  var BACKGROUND = '#000810';

  // Fills the spans of one column: rows [start, end) for each level; rows
  // above `redAbove` and from `redFrom` down are drawn red (overload).
  function paintColumn(ctx, x, col, redAbove, redFrom) {
    var spans = [[col[0], col[5]], [col[1], col[4]], [col[2], col[3]]];
    for (var level = 0; level < 3; level++) {
      var start = spans[level][0];
      var end = spans[level][1];
      if (start >= EMPTY_START || end <= start) continue;
      ctx.fillStyle = SHADES[level];
      ctx.fillRect(x, start, 1, end - start);
      if (redAbove !== undefined && start < redAbove) {
        ctx.fillStyle = RED[level];
        ctx.fillRect(x, start, 1, Math.min(end, redAbove) - start);
      }
      if (redFrom !== undefined && end > redFrom) {
        var from = Math.max(start, redFrom);
        ctx.fillStyle = RED[level];
        ctx.fillRect(x, from, 1, end - from);
      }
    }
  }

  // A WAVE record onto a 2D context of the record's size.
  function paintWave(ctx, r) {
    if (!r.enabled) {
      ctx.fillStyle = DISABLED;
      ctx.fillRect(0, 0, r.width, r.height);
      return;
    }
    if (r.fullRedraw) {
      ctx.globalAlpha = 0.5;
      ctx.fillStyle = BACKGROUND;
      ctx.fillRect(0, 0, r.width, r.height);
      ctx.globalAlpha = 1;
    } else if (r.scroll > 0 && r.scroll < r.width && ctx.getImageData) {
      var kept = ctx.getImageData(r.scroll, 0, r.width - r.scroll, r.height);
      ctx.putImageData(kept, 0, 0);
      ctx.fillStyle = BACKGROUND;
      ctx.fillRect(r.width - r.scroll, 0, r.scroll, r.height);
    } else if (r.scroll < 0 && -r.scroll < r.width && ctx.getImageData) {
      // A negative shift moves the picture right.
      var back = ctx.getImageData(0, 0, r.width + r.scroll, r.height);
      ctx.putImageData(back, -r.scroll, 0);
      ctx.fillStyle = BACKGROUND;
      ctx.fillRect(0, 0, -r.scroll, r.height);
    }
    for (var j = 0; j < r.columns.length; j++) {
      var col = r.columns[j];
      var x = r.firstColumn + j;
      if (!r.fullRedraw) {
        ctx.fillStyle = BACKGROUND;
        ctx.fillRect(x, 0, 1, r.height);
      }
      paintColumn(ctx, x, col, col[6], col[7]);
    }
  }

  // An MPX record: every column anew.
  function paintMpx(ctx, r) {
    ctx.fillStyle = r.enabled ? BACKGROUND : DISABLED;
    ctx.fillRect(0, 0, r.width, r.height);
    if (!r.enabled) return;
    for (var c = 0; c < r.columns.length; c++) paintColumn(ctx, c, r.columns[c]);
  }

  var api = {
    ReplyError: ReplyError,
    wordsOf: wordsOf,
    decodeBytes: decodeBytes,
    recodeLatin1: recodeLatin1,
    decodeReply: decodeReply,
    encodeSlider: encodeSlider,
    encodeCheckbox: encodeCheckbox,
    encodeButton: encodeButton,
    encodeEnum: encodeEnum,
    encodeText: encodeText,
    encodeTypedText: encodeTypedText,
    encodeSliderText: encodeSliderText,
    encodeZoom: encodeZoom,
    encodeDismiss: encodeDismiss,
    meterValue: meterValue,
    splitReply: splitReply,
    buildRequest: buildRequest,
    entryHead: entryHead,
    paintWave: paintWave,
    paintMpx: paintMpx,
  };
  Object.defineProperty(api, 'KIND', { enumerable: true, get: kinds });
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.TessarelCore = api;
})(typeof window !== 'undefined' ? window : globalThis);
