// Applies the colour theme to the root element before the first paint, the same rule as
// lib/theme.tsx: the entry paths are always dark (also when opened by their file name or with a
// trailing "/", as the router reads them); elsewhere the stored preference ("dark" means dark,
// anything else light), or the system's colour scheme when nothing is stored. A plain
// external script: the hosts' Content-Security-Policy refuses inline ones. Any failure leaves the
// class as it is.
(function () {
  try {
    var path = window.location.pathname;
    if (path.length > 1 && path.charAt(path.length - 1) === "/") path = path.slice(0, -1);
    var entry = { "/": 1, "/index.html": 1, "/login": 1, "/login.html": 1, "/register": 1, "/register.html": 1 };
    var dark;
    if (Object.prototype.hasOwnProperty.call(entry, path)) {
      dark = true;
    } else {
      try {
        var stored = window.localStorage.getItem("vexa_theme");
        if (stored === null || stored === "") {
          dark = typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
        } else {
          dark = stored === "dark";
        }
      } catch (unreadable) {
        dark = false;
      }
    }
    document.documentElement.classList.toggle("dark", dark);
  } catch (failed) {
    // leave the class as it is
  }
})();
