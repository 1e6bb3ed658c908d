// Sets the theme before the first paint, from the stored settings; light unless they say
// otherwise. Loaded first, before the style sheets.
(function () {
  var theme = 'light';
  try {
    var stored = JSON.parse(window.localStorage.getItem('uiSettings') || 'null');
    if (stored && typeof stored.darkMode === 'boolean') theme = stored.darkMode ? 'dark' : 'light';
  } catch (e) {
    theme = 'light';
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
