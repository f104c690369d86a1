// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/frames/FramesHead.h"

namespace web::frames {
namespace {

// Builds the head of a settings page: first a style sheet sized from the column width, then two
// inline scripts and four script tags. Fixed text sits in constants and is sent unchanged, while
// the few lines with numbers are formatted between them, so the constants are fragments that only
// make sense in the order in which the two functions send them. The style sheet step also settles
// the box geometry in the shared state, and the script step reads it, so it must run second for
// the same page. In the browser the first script builds widget markup, and the second keeps the
// values and reacts to the user.
const char kRule[] = "<!-- -------------------------------------------------------- -->\n";
const char kEmpty[] = "<!--                                                          -->\n";

// The middle line must be a complete HTML comment with its own line break, since it is sent as it
// stands between the two frames.
void banner(PageOut& out, const char* middle) {
    out.put(kRule);
    out.put(kEmpty);
    out.put(middle);
    out.put(kEmpty);
    out.put(kRule);
}

const char kCssTop[] =
    "    body {font-family: Arial, Helvetica, sans-serif;}\n"
    "    table {border: 0; table-layout: fixed;}\n"
    "    td {padding: 0px; text-align: left;}\n"
    "    th {padding: 0px; text-align: left; font-size: 15px;}\n"
    "    tr {vertical-align: top;}\n"
    "    td.test {background-color: #E0E0E0;}\n";

// The enabled and disabled class names are the two words that enabledWord returns in the second
// script, so renaming one here needs the same change there. column-0-cols gets no width, unlike
// the classes of the loop that follows, which starts at 1; its column is as wide as its content.
const char kCssMiddle[] =
    "    select.enabled {background-color: #FFFFFF;}\n"
    "    input.enabled {background-color: #FFFFFF;}\n"
    "    select.disabled {background-color: #8090A0;}\n"
    "    input.disabled {background-color: #8090A0;}\n"
    "    div.newline {position: relative; clear: left;}\n"
    "    div.br-jumptonewline-emptyspace {position: relative; clear: left; height: 8px;}\n"
    "    div.br-jumptonewline {position: relative; clear: left;}\n"
    "    div.column-0-cols {float: left;}\n";

// The closed class sets position twice and the later absolute wins, so a hidden section takes no
// room in the flow. clck_openclose overrides this with inline styles and swaps relative and
// absolute between the two halves. It reads the inline visibility, not this sheet: an element
// hr-open-7 without an inline "visible" counts as closed, so its first click opens it.
const char kCssAfterOpen[] =
    "    div.hr-container-closed {position: relative; position: absolute; float: left; visibility: hidden;}\n"
    "    div.hr-top {position: relative; clear: left; height: 20px; z-index: 1;}\n"
    "    div.hr-heading {position: absolute; width: 100%; height: 19px; top:   2px; text-align: center; "
    "font-size: 11px; font-weight: 2000; color: #000000; background-image: url(/image/web__bg_containerHeader.png);}\n"
    "    div.hr-separatorcontainer {position: relative; clear: left; background-image: "
    "url(/image/web__bg_container.png);}\n"
    "    div.hr-separatortop {position: relative; clear: left; height: 0px;}\n";

// A slider is a stack: background at z-index 2, bar at 3, texts at 4 and, on top at 5, the capture
// image, which shows img_empty and carries the slider's mouse and touch handlers. Were it lower,
// the texts would take the clicks that land on them. Background and bar share top and height, so
// the bar covers the background up to the value. The bar has no width here because the scripts set
// it inline in percent, 0.25 becoming 25%.
const char kCssBoxTail[] =
    "    div.box-background {position: absolute; top:   0px; width: 100%; height: 100%;}\n"
    "    img.box-background-image {width: 100%; height: 100%; z-index: -10;}\n"
    "    div.box-text {position: absolute; left: 5%; top:   3px; width: 90%; overflow: hidden; text-align: center;}\n"
    "    div.box-text-left {position: absolute; left: 5%; top:   0px; width: 90%; overflow: hidden; "
    "text-align: left;}\n"
    "    div.box-text-checkbox {position: absolute; left: 5%; top:  11px; width: 78%; overflow: hidden; "
    "text-align: center; z-index: 30;}\n"
    "    div.box-text-button {position: absolute; left: 5%; top:  11px; width: 90%; overflow: hidden; "
    "text-align: center; z-index: 30;}\n"
    "    div.content {position: absolute; top:   0px; width: 100%; height: 100%;}\n"
    "    div.content-checkbox {}\n"
    "    img.content-checkbox-gui {z-index: -20;}\n"
    "    img.content-button-gui {z-index: -20;}\n"
    "    div.content-slider {position: absolute; left: 0px; top:   3px; width: 100%; height: 100%;}\n"
    "    div.content-slider-gui {position: absolute; left: 5%; top:   0px; width: 90%;}\n"
    "    img.content-slider-gui-back {position: absolute; top:   2px; width: 100%; height: 28px; z-index: 2;}\n"
    "    img.content-slider-gui-bar {position: absolute; top:   2px; height: 28px; z-index: 3;}\n"
    "    div.content-slider-value-text {position: absolute; left: 3px; top:  18px; width: 93%; z-index: 4; "
    "overflow: hidden; text-align: right;}\n"
    "    div.content-slider-title-text {position: absolute; right: 2px; top:   6px; width: 93%; z-index: 4; "
    "overflow: hidden; text-align: left;}\n"
    "    img.content-slider-capture {position: absolute; top:   4px; width: 100%; height: 30px; z-index: 5;}\n"
    "    div.content-enum {position: absolute; left: 0px; top:  13px; width: 100%; text-align: center;}\n"
    "    select.content-enum-gui {width: 90%;}\n"
    "    div.content-string {position: absolute; left: 0px; top:  12px; width: 100%; text-align: center;}\n"
    "    input.content-string-gui {width: 90%;}\n"
    "    div.content-hex {position: absolute; left: 0px; top:  12px; width: 100%; text-align: center;}\n"
    "    input.content-hex-gui {width: 90%;}\n"
    "    div.content-dec {position: absolute; left: 0px; top:  12px; width: 100%; text-align: center;}\n"
    "    input.content-dec-gui {width: 90%;}\n";

}  // namespace

// Settles the geometry before any rule is written, because the rules here and the script written
// later must agree on it. Rules with numbers in them go through print, the rest through put.
void writeSkinCss(PageOut& out, FramesState& state) {
    // columnWidth starts at 0 in FramesState, and a box computed from that would be -2 pixels
    // wide. The default is stored rather than just used here, so that the box formula in the
    // script gets 224 as well.
    if (state.columnWidth < 1) state.columnWidth = FramesState::kDefaultColumnWidth;
    // Both are set again for each style sheet, so values left in the shared state by an earlier
    // page have no effect.
    state.boxHeight = 80;
    state.boxMargin = 2;
    const int c = state.columnWidth;
    banner(out, "<!--        CSS definitions - override to make new skin       -->\n");
    out.put("<style type=\"text/css\">\n");
    out.put(kCssTop);
    // This text is a format, so each literal percent sign is doubled. In the constants sent with
    // put a single one is right; a rule moved from one call to the other needs its signs changed.
    out.print("    div.enabled {position: relative; width: 100%%; height: 100%%; color: #FFFFFF; text-overflow: ellipsis; "
              "white-space: nowrap; font-size: %2dpx;}\n",
              11);
    out.print("    div.disabled {position: relative; width: 100%%; height: 100%%; color: #808080; "
              "text-overflow: ellipsis; white-space: nowrap; font-size: %2dpx;}\n",
              11);
    out.put(kCssMiddle);
    // A column of n units is n widths plus 4 pixels: with 224 that is 228 for one and 1796 for
    // eight. The boxes are 2 pixels narrower than a unit but shifted right by 5, so a single box
    // ends at 5 + 222 = 227, just inside its column.
    for (int n = 1; n <= 8; ++n) out.print("    div.column-%d-cols {width:%4dpx; float: left;}\n", n, n * c + 4);
    out.put("    div.column-horizontal-separator {float: left; width: 5px;}\n");
    // An open section has the same width as the column class with the same n, so the two line up.
    // A change to the formula or to the upper bound of 8 belongs in both loops.
    for (int n = 1; n <= 8; ++n) {
        out.print("    div.hr-container-open-%d-cols { position: relative; float:left; width:%4dpx; "
                  "background-image: url(%sweb__bg_container.png);}\n",
                  n, n * c + 4, "/image/");
    }
    out.put(kCssAfterOpen);
    // The heading is exactly one unit wide, without the extra 4 pixels of the columns.
    out.print("    div.hr-separatorheading {position: relative; top: 0px; width:%4dpx; height: 13px; text-align: left; "
              "font-size: 11px; font-weight: 500; color: #FFFFFF; z-index: 1;}\n",
              c);
    out.put("    div.hr-empty-space-below {position: relative; width: 100%; height: 10px; float: left;}\n");
    out.put("    div.filter-subcontainer {position: absolute; width: 100%; height: 100%; z-index: 0; left: -2px; "
            "top: 5px;}\n");
    out.put("    div.filter-container {position: relative; float: left; background-image: "
            "url(/image/web__bg_small.png); padding-left: 3px; width: 100%;}\n");
    out.put("    div.filter-content {position: relative; float: left; top: 3px;}\n");
    // With the default width this gives a box of 222 by 80 pixels. BoxIn writes its own width and
    // height inline, which win over this rule, but the position, the offsets and the float still
    // come from here.
    out.print("    div.box {position: relative; left: 5px; top:%3dpx; width:%3dpx; height:%3dpx; float: left;}\n", 0,
              c - state.boxMargin, state.boxHeight);
    out.put(kCssBoxTail);
    out.put("</style>\n\n\n\n\n");
}

namespace {

// The first script after its two number lines and before the box geometry line.
const char kLibraryImages[] =
    "    var img_empty = \"/image/web__s.gif\";\n"
    "    var img_base_url = \"/image/\";\n"
    "    var img_sliderbar = img_base_url + \"web__sliderbar.png\";\n"
    "    var img_sliderback = img_base_url + \"web__sliderback.png\";\n"
    "    var img_sliderbar_disabled = img_base_url + \"web__sliderbar-disabled.png\";\n"
    "    var img_sliderback_disabled = img_base_url + \"web__sliderback-disabled.png\";\n"
    "    var img_closed = img_base_url + \"web__widget_closed.png\";\n"
    "    var img_opened = img_base_url + \"web__widget_opened.png\";\n"
    "\n"
    "    function BoxIn(id, style, text, textalign, enabled, half_height, width_prc, height_prc) {\n"
    "      var w, h;\n";

// Continues inside BoxIn, whose first lines end the constant before it. BoxIn leaves three divs
// open (the box, external_ and content_) and BoxOut closes exactly these, so the widget's markup
// goes between the two calls. textalign picks the class and click of the text: -1 aligns left, 2
// toggles a checkbox, 3 presses a button, -2 hides the text as half_height does, and other values
// centre it. The id prefixes tie the markup to the second script: external_ carries the enabled
// class, button_ with _L, _M and _R the images, slider_ or string_ the input.
const char kLibraryWidgets[] = R"JS(      var s = '<div class="box' + (half_height ? '-half' : '') + '" width="' + w + '" style="width:' + w + 'px; height:' + h + 'px;">';
      s += '<div id="external_' + id + '" class="' + enabled + '">';
      s += '<div class="box-background"><img id="bg_' + id + '" src="' + img_base_url + 'web__widget_' + style + '.png" class="box-background-image"></div>';
      var cls = 'box-text', click = '';
      if (textalign == -1) cls = 'box-text-left';
      else if (textalign == 2) { cls = 'box-text-checkbox'; click = ' onclick="checkbox_click(event, ' + id + ');"'; }
      else if (textalign == 3) { cls = 'box-text-button'; click = ' onclick="button_click(event, ' + id + ');"'; }
      var hide = (half_height || textalign == -2) ? ' style="visibility: hidden;"' : '';
      s += '<div class="' + cls + '"' + click + hide + '>' + text + '</div>';
      s += '<div id="content_' + id + '" class="content"' + (half_height ? ' style="top:-20px;"' : '') + '>';
      return s;
    }

    function BoxOut() {
      return '</div></div></div>';
    }

    function Html5(id) {
      return '<canvas id="' + id + '" style="left:10%; top:5%; width:90%; height:90%;"></canvas>';
    }

    function capsTable(id, handler, cls, left, middle, right, rightWidth) {
      var c = ' onclick="' + handler + '(event, ' + id + ');" class="' + cls + '"';
      return '<table cellpadding="0" cellspacing="0" border="0"><tr>' +
        '<td width="8"><img src="' + img_empty + '" width="8"' + c + '></td>' +
        '<td width="4"><img id="button_' + id + '_L" src="' + left + '" width="4" height="40"' + c + '></td>' +
        '<td width="100%"><img id="button_' + id + '_M" src="' + middle + '" width="100%" height="40"' + c + '></td>' +
        '<td width="31"><img id="button_' + id + '_R" src="' + right + '" width="' + rightWidth + '" height="40"' + c + '></td>' +
        '<td width="8"><img src="' + img_empty + '" width="8"' + c + '></td>' +
        '</tr></table>';
    }

    function WidgetBool(id, value, style, text, show_inverted) {
      v[id] = value;
      v_invert[id] = show_inverted;
      var base = img_base_url + 'web__widget_' + style;
      return '<div class="oldstyle" id="' + id + '">' +
        capsTable(id, 'checkbox_click', 'content-checkbox-gui', base + '_L.png', base + '_M.png', base + '_R.png', 31) + '</div>';
    }

    function WidgetClickableButton(id) {
      v[id] = 0;
      var base = img_base_url + 'web__button';
      return '<div class="oldstyle" id="' + id + '">' +
        capsTable(id, 'button_click', 'content-button-gui', base + '_L.png', base + '_M.png', base + '_R.png', 4) + '</div>';
    }

    function WidgetOpenButton(id) {
      return '<img id="img_hropen_' + id + '" src="' + img_empty + '" class="content-checkbox-gui" onclick="clck_openclose(' + id + ');">';
    }

    function WidgetSlider(id, value, stepsize, txt, title, enabled) {
      v[id] = value;
      v_step[id] = stepsize;
      var bar = enabled ? img_sliderbar : img_sliderbar_disabled;
      var back = enabled ? img_sliderback : img_sliderback_disabled;
      return '<div class="oldstyle" id="' + id + '"><div class="content-slider"><div class="content-slider-gui">' +
        '<img id="sliderbar_' + id + '" src="' + bar + '" class="content-slider-gui-bar" style="width:' + (value * 100) + '%;">' +
        '<img id="sliderback_' + id + '" src="' + back + '" class="content-slider-gui-back">' +
        '<img id="slider_' + id + '" src="' + img_empty + '" class="content-slider-capture"' +
        ' onmousedown="mouse_down_old(event, ' + id + '); return false;"' +
        ' onmousemove="slider_drag(event, ' + id + '); return false;"' +
        ' ontouchstart="block_slide = true;" ontouchend="block_slide = false;"' +
        ' ontouchmove="touch_move_old(event, ' + id + '); return false;"' +
        ' onclick="slider_click(event, ' + id + ');">' +
        '</div></div>' +
        '<div id="text_value_' + id + '" class="content-slider-value-text">' + txt + '</div>' +
        '<div id="text_title_' + id + '" class="content-slider-title-text">' + title + '</div></div>';
    }

    function WidgetString(id, value) {
      var password = (typeof WIDGET !== 'undefined' && WIDGET[id] && WIDGET[id].is_password) ? 'password' : 'text';
      return '<div class="oldstyle" id="' + id + '"><div class="content-string"><input type="' + password + '" id="string_' + id +
        '" class="content-string-gui" value="' + value + '" onchange="clck_string(' + id + ');"></div></div>';
    }

    function numberInput(kind, id, value, digits) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-' + kind + '"><input type="text" id="slider_' + id +
        '" class="content-' + kind + '-gui" value="' + value + '" maxlength="' + digits + '" onchange="clck_slider(' + id + ');"></div></div>';
    }

    function WidgetHex(id, value, digits) {
      return numberInput('hex', id, value, digits);
    }

    function WidgetDec(id, value, digits) {
      return numberInput('dec', id, value, digits);
    }

    function WidgetEnum(id, options) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-enum"><select id="slider_' + id +
        '" class="content-enum-gui" onchange="clck_slider(' + id + ');">' + options + '</select></div></div>';
    }
)JS";

// v holds the current value for an id; slider and checkbox handlers change it before they send. A
// checkbox shows "on" for a nonzero value, and v_invert swaps that: value 0 with inversion gives
// true != true, hence "on". update_old_enum decides on a reload before it overwrites select.value,
// or old and new would match; its loose comparison lets the string "2" equal the number 2. User
// input leaves through clck, which drops it while no on_receive function exists. slider_place_all
// walks v_step because only sliders have entries there.
const char kLibraryBehaviour[] = R"JS(    var v = [];
    var v_invert = [];
    var v_step = [];
    var down_left = 0, down_left_id = 0;
    var down_right = 0, down_right_id = 0;
    var down_right_motion = 0;
    var block_slide = 0;

    function element(name) {
      return document.getElementById(name);
    }

    function enabledWord(enabled) {
      return enabled ? 'enabled' : 'disabled';
    }

    function setExternalClass(id, enabled) {
      var e = element('external_' + id);
      if (e) e.className = enabledWord(enabled != 0);
    }

    function setCaps(id, base) {
      var parts = ['_L', '_M', '_R'];
      for (var i = 0; i < 3; i++) {
        var e = element('button_' + id + parts[i]);
        if (e) e.src = base + parts[i] + '.png';
      }
    }

    function update_old_slider(id, enabled, txt, relative) {
      var t = element('text_value_' + id);
      if (t) t.innerHTML = txt;
      if (element('external_' + id)) {
        setExternalClass(id, enabled == 1);
        var bar = element('sliderbar_' + id), back = element('sliderback_' + id);
        if (bar) bar.src = enabled != 0 ? img_sliderbar : img_sliderbar_disabled;
        if (back) back.src = enabled != 0 ? img_sliderback : img_sliderback_disabled;
      }
      v[id] = relative;
      var b = element('sliderbar_' + id);
      if (b) b.style.width = (relative * 100) + '%';
    }

    function update_old_checkbox(id, enabled, relative) {
      var state = ((relative == 0) != (v_invert[id] ? true : false)) ? 'off' : 'on';
      var suffix = enabled == 0 ? '-disabled' : '';
      setExternalClass(id, enabled);
      setCaps(id, img_base_url + 'web__widget_' + state + suffix);
      v[id] = relative;
    }

    function update_old_button(id, enabled) {
      setExternalClass(id, enabled);
      setCaps(id, img_base_url + 'web__button' + (enabled == 0 ? '-disabled' : ''));
    }

    function update_old_enum(id, enabled, relative, reload, bruteforce_reload) {
      var select = element('slider_' + id);
      var again = reload && (bruteforce_reload || (select && select.value !== '' && select.value != relative));
      var content = element('content_' + id);
      if (content) content.className = enabledWord(enabled != 0);
      if (select) {
        select.className = enabledWord(enabled != 0);
        select.value = relative;
      }
      v[id] = relative;
      if (again) window.location.reload();
    }

    function update_old_string(id, enabled, text) {
      var e = element('string_' + id);
      if (!e) return;
      e.value = text;
      e.className = enabledWord(enabled != 0);
    }

    function update_old_number(id, text) {
      var e = element('slider_' + id);
      if (e) e.value = text;
    }

    function clck_openclose(id) {
      var open = element('hr-open-' + id), closed = element('hr-closed-' + id), img = element('img_hropen_' + id);
      if (!open || !closed) return;
      var wasOpen = open.style.visibility == 'visible';
      open.style.visibility = wasOpen ? 'hidden' : 'visible';
      open.style.position = wasOpen ? 'absolute' : 'relative';
      closed.style.visibility = wasOpen ? 'visible' : 'hidden';
      closed.style.position = wasOpen ? 'relative' : 'absolute';
      if (img) img.src = wasOpen ? img_closed : img_opened;
    }

    function clck(id, val) {
      if (typeof on_receive === 'function') on_receive(undefined, { id: id, value: val });
    }

    function clck_slider(id) {
      clck(id, escape(element('slider_' + id).value));
    }

    function clck_string(id) {
      clck(id, element('string_' + id).value);
    }

    function clck_slider2(id) {
      clck(id, escape(v[id]));
    }

    function slider_place(id) {
      var b = element('sliderbar_' + id);
      if (b) b.style.width = (v[id] * 100) + '%';
      clck_slider2(id);
    }

    // Re-places every bar after a resize; sends nothing.
    function slider_place_all() {
      for (var id in v_step) {
        var b = element('sliderbar_' + id);
        if (b) b.style.width = (v[id] * 100) + '%';
      }
    }

    function safebutton(e) {
      if (e.which !== undefined && e.which !== null) return e.which == 1 ? 0 : (e.which == 3 ? 2 : -1);
      if (e.button !== undefined && e.button !== null) return e.button == 1 ? 0 : e.button;
      return 0;
    }

    function checkbox_click(evt, id) {
      var e = window.event || evt;
      if (safebutton(e) != 0) return;
      v[id] = 1 - v[id];
      clck(id, v[id]);
    }

    function button_click(evt, id) {
      var e = window.event || evt;
      if (safebutton(e) != 0) return;
      clck(id, 0);
    }

    function slider_click(evt, id) {
      var e = window.event || evt;
      var b = safebutton(e), result, keep;
      if (b == 0) {
        keep = down_left;
        down_left = 1;
        down_left_id = id;
        result = slider_drag(e, id);
        down_left = keep;
      } else if (b == 2) {
        down_right = 1;
        result = slider_move_tick(e, id);
      }
      return result;
    }

    function mapped_x(x, id) {
      var w = element('slider_' + id).offsetWidth;
      x = (x - w / 2) / 0.9 + w / 2;
      if (x < 0) x = 0;
      if (x > w) x = w;
      return { x: x, w: w };
    }

    function slider_drag_internal(x, id) {
      var m = mapped_x(x, id);
      if (m.w <= 0) return;
      v[id] = m.x / m.w;
      slider_place(id);
    }

    function event_x(e) {
      return (e.offsetX === undefined || e.offsetX === 0) ? e.layerX : e.offsetX;
    }

    function slider_drag(evt, id) {
      var e = window.event || evt;
      if (!down_left || id != down_left_id) return;
      slider_drag_internal(event_x(e), id);
    }

    function slider_move_tick_internal() {
      var id = down_right_id;
      var value = v[id] + down_right_motion * v_step[id];
      if (value < 0) value = 0;
      if (value > 1) value = 1;
      v[id] = value;
      slider_place(id);
    }

    function slider_move_tick(evt, id) {
      var e = window.event || evt;
      if (!down_right || id != down_right_id) return;
      var m = mapped_x(event_x(e), id);
      if (m.w <= 0) return;
      var r = m.x / m.w;
      if (r < 0.4) down_right_motion = -1;
      else if (r > 0.6) down_right_motion = 1;
      down_right_id = id;
      slider_move_tick_internal();
    }

    function mouse_down_old(evt, id) {
      var e = window.event || evt;
      var b = safebutton(e);
      if (b == 0) {
        down_left = 1;
        down_left_id = id;
      } else if (b == 2) {
        down_right = 1;
        down_right_id = id;
        slider_move_tick(e, id);
      }
    }

    function mouse_up_old() {
      down_left = 0;
      down_right = 0;
    }

    function touch_move_old(evt, id) {
      var e = window.event || evt;
      if (e.preventDefault) e.preventDefault();
      var touch = e.targetTouches[0];
      var x = touch.pageX, el = element('slider_' + id);
      while (el) {
        x -= el.offsetLeft;
        el = el.offsetParent;
      }
      slider_drag_internal(x, id);
    }
)JS";

}  // namespace

// The first script is put together from two number lines, kLibraryImages, the box size line and
// kLibraryWidgets. BoxIn is spread over the last three, so a piece left out or moved is a syntax
// error that costs the page the whole script. The widths and the session are written as they come,
// without a range check.
void writeWidgetLibrary(PageOut& out, const FramesState& state, int widthProcent, int widthPixels, int session) {
    banner(out, "<!--    Widget generation code - override to make new skin    -->\n");
    out.put("<script type=\"text/javascript\">\n");
    out.print("    var width_procent = %d;\n    var width_pixels = %d;\n", widthProcent, widthPixels);
    out.put(kLibraryImages);
    // With the default geometry this reads w = 222 * width_prc / 100 and h = 80 * height_prc /
    // 100, so 50 and 50 give a box of 111 by 40 pixels.
    out.print("      w = %d * width_prc / 100;      h = %d * height_prc / 100;\n", state.columnWidth - state.boxMargin,
              state.boxHeight);
    // Building a widget has side effects: WidgetBool, WidgetClickableButton and WidgetSlider store
    // the start value in v, and the first and last also fill v_invert and v_step. The second
    // script creates these arrays, so none of the three may be called before it has run.
    // WidgetString tests WIDGET with typeof and falls back to a plain text input, instead of
    // throwing, while nothing has defined it.
    out.put(kLibraryWidgets);
    out.put("</script>\n\n\n\n\n");
    banner(out, "<!--      Remaining JavaScript code. Controls behavior.       -->\n");
    // Browsers number the mouse buttons differently, so safebutton reduces them to 0 for left and
    // 2 for right: a which of 3 becomes 2, and a which of 2 becomes -1, which the handlers ignore.
    // A touch needs no pressed state: touch_move_old subtracts the offsets of the image and its
    // offset parents from pageX and then joins the path of a mouse drag.
    out.put("<script type=\"text/javascript\">\n");
    // mapped_x stretches the middle 90% of the capture image over the whole range, so both ends
    // are easy to reach: at 200 pixels, x = 55 gives (55 - 100) / 0.9 + 100 = 50, hence 0.25, and
    // an x below 10 gives 0. A width of 0 returns before the division. A left drag moves only the
    // slider in down_left_id; slider_click raises down_left for its own call and then restores it.
    // The right button steps by v_step, down below 0.4 and up above 0.6, and keeps the last
    // direction in between.
    out.put(kLibraryBehaviour);
    out.put("</script>\n\n");
    // These tags run in the order written, after the inline scripts, since none is async or
    // deferred. A global function defined again in one of them therefore replaces the inline one.
    out.put("<script src=\"/image/jquery-1.8.3.min.js\"></script>\n");
    out.put("<script src=\"/image/main.js\"></script>\n");
    out.put("<script src=\"/image/velkor.js\"></script>\n");
    // The path is resolved against the page's own address, so from "/right/" it asks for
    // "/objects.js". With the session as the query, two sessions use different URLs and do not
    // share a browser cache entry.
    out.print("<script src=\"../objects.js?%d\"></script>\n", session);
}

}  // namespace web::frames
