// Settles light or dark before the first paint and offers ZARN_THEME.
(function () {
  'use strict';

  var KEY = 'zarn-suite.theme';
  var root = document.documentElement;
  var media = null;
  try {
    media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  } catch (e) {
    media = null;
  }

  function normalise(choice) {
    return choice === 'dark' || choice === 'system' ? choice : 'light';
  }

  function readStored() {
    try {
      return normalise(window.localStorage.getItem(KEY));
    } catch (e) {
      return 'light';
    }
  }

  var current = readStored();

  function apply(choice) {
    current = normalise(choice);
    var dark = current === 'dark' || (current === 'system' && !!media && media.matches);
    root.setAttribute('data-theme', dark ? 'dark' : 'light');
    root.setAttribute('data-theme-choice', current);
  }

  apply(current);

  if (media) {
    var onSystemChange = function () {
      if (current === 'system') apply('system');
    };
    if (typeof media.addEventListener === 'function') media.addEventListener('change', onSystemChange);
    else if (typeof media.addListener === 'function') media.addListener(onSystemChange);
  }

  var api = Object.freeze({
    get: function () {
      return current;
    },
    set: function (choice) {
      var next = normalise(choice);
      try {
        window.localStorage.setItem(KEY, next);
      } catch (e) {
        // Storage unavailable: the choice still holds for this window.
      }
      apply(next);
      return next;
    }
  });

  Object.defineProperty(window, 'ZARN_THEME', { value: api, enumerable: true });
})();
