// KM.desktop: the desktop layer. In the native window it reaches the window's bridge (native
// dialogs, saving downloads, revealing folders); in a browser `available()` is false and the
// interface works as in any browser.
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});
  const BRAK_OKNA = "Ta funkcja działa tylko w oknie programu.";

  const desktop = {
    // True when the page runs in the program's own window.
    available() {
      return !!window.kalmeroOkno;
    },

    // Calls a bridge method by name with positional arguments. Resolves with its JSON result
    // (null for "nothing", e.g. a cancelled dialog); rejects with an Error whose message is
    // the Polish sentence for the user.
    call(method, args) {
      if (!window.kalmeroOkno) return Promise.reject(new Error(BRAK_OKNA));
      return window.kalmeroOkno.call(method, args === undefined ? [] : args);
    },

    app_info: () => desktop.call("app_info"),
    open_external: (target) => desktop.call("open_external", [target]),
    save_output: (name, kind) => desktop.call("save_output", kind === undefined ? [name] : [name, kind]),
    save_url: (href) => desktop.call("save_url", [href]),
    reveal: (path) => desktop.call("reveal", path === undefined ? [] : [path]),
    open_saved: (path) => desktop.call("open_saved", [path]),
    pick_folder: () => desktop.call("pick_folder"),
    pick_file: (patterns) => desktop.call("pick_file", patterns === undefined ? [] : [patterns]),
    pick_files: (patterns) => desktop.call("pick_files", patterns === undefined ? [] : [patterns]),
    save_path: (filename) => desktop.call("save_path", filename === undefined ? [] : [filename]),
  };

  KM.desktop = desktop;

  // The support report (version, system, settings, the log's end, the data files' names):
  // through the Save dialog in the window, as a download in a browser.
  const TRASA_RAPORTU = "/api/raport-pomocy";
  KM.zapiszRaport = async function () {
    if (!desktop.available()) {
      const a = KM.el("a", { href: TRASA_RAPORTU, download: "", hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      return;
    }
    try {
      const sciezka = await desktop.save_url(TRASA_RAPORTU);
      if (sciezka) KM.zapisano(sciezka);
    } catch (e) {
      KM.komunikat(e.message);
    }
  };

  // After a save in the window: the message with the path, "Otwórz" (the file with its
  // default program) and "Pokaż w folderze" (the folder that holds it).
  KM.zapisano = function (sciezka) {
    const nazwa = KM.cytat(String(sciezka).split(/[\\/]/).pop());
    const folder = String(sciezka).replace(/[\\/][^\\/]*$/, "") || "/";
    KM.komunikat("Zapisano: " + sciezka, "ok", [
      { tekst: "Otwórz", etykieta: "Otwórz " + nazwa, dzialanie: () => desktop.open_saved(sciezka).then((ok) => {
        if (!ok) KM.komunikat("Nie udało się otworzyć pliku " + nazwa + ". Otwórz go z folderu, w którym go zapisano.");
      }, (e) => KM.komunikat(e.message)) },
      { tekst: "Pokaż w folderze", etykieta: "Pokaż w folderze " + nazwa, dzialanie: () => desktop.reveal(folder).then((ok) => {
        if (!ok) KM.komunikat("Nie udało się pokazać folderu " + KM.cytat(folder) + ".");
      }, (e) => KM.komunikat(e.message)) },
    ]);
  };
})();
