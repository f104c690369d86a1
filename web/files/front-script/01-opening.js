// SPDX-License-Identifier: GPL-3.0-or-later
// The browser front end: navigation and pages built from /layout.json, one
// view per widget of the widget script, kept current by the update client.
// Every text from the server goes in as text, never as markup.
(function () {
  'use strict';
  var core = window.TessarelCore;
  var loader = window.TessarelLoader;
  var prefix = loader.prefix;
  var WIDGET = window.WIDGET;
  var TYPE = window.WIDGETTYPE;
  var SVG = 'http://www.w3.org/2000/svg';

  var DISPLAY_HEIGHT = 200;

  var level = 0;
  var layout = null;
  var navViews = [];
  var pageViews = [];
  var rows = [];
  var viewCounts = {};
  var byKey = {};
  var buttonCounter = 0;  // one counter for every button of the page, from 1
  var elementCounter = 0;  // ids that tie a control to its help text or its refusal note
  var ADVANCED_KEY = 'tessarel-advanced';

