// Screen #kopie: the program's backups of its database with their date and size, a backup
// made now, and saving one elsewhere: through the native Save dialog in the program's
// window, as a download in a browser. "Pokaż folder" exists only in the window.
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});
  const el = (...a) => KM.el(...a);
  let lista;
  let folder = "";

  function wOknie() {
    return !!(KM.desktop && KM.desktop.available && KM.desktop.available());
  }

  function zapisz(nazwa) {
    // The accessible name begins with the visible text, which speech input users say.
    const etykieta = "Zapisz kopię jako… " + KM.cytat(nazwa);
    if (wOknie()) {
      const button = el("button", { type: "button", textContent: "Zapisz kopię jako…", "aria-label": etykieta, "data-akcja": "zapisz" });
      button.addEventListener("click", async () => {
        try {
          const sciezka = await KM.desktop.save_output(nazwa, "backups");
          if (sciezka) KM.zapisano(sciezka);
        } catch (e) {
          KM.komunikat(e.message);
        }
      });
      return button;
    }
    return el("a", { href: "/api/kopie/" + encodeURIComponent(nazwa), download: nazwa, textContent: "Zapisz kopię jako…",
      "aria-label": etykieta, "data-akcja": "zapisz" });
  }

  async function pobierz(offset, limit) {
    const dane = await KM.api("GET", "/api/kopie");
    folder = dane.folder;
    document.getElementById("kopie-opis").textContent =
      "Program sam robi kopię bazy danych po uruchomieniu i potem raz na dobę; zostaje " + dane.zachowane +
      " najnowszych kopii. Z nich program przywraca bazę, gdy ta się uszkodzi; „Przywróć” wraca do danych " +
      "wybranej kopii.";
    return { pozycje: dane.kopie.slice(offset, offset + limit), razem: dane.kopie.length };
  }

  // Brings back the data of backup `nazwa` (made `kiedy`; absent: the undo of a restore), after
  // a question naming its date. The current database is set aside and kept as a backup of its
  // own, which "Cofnij przywracanie" restores the same way.
  async function przywroc(nazwa, kiedy) {
    const cofanie = !kiedy;
    const tak = await KM.zapytaj(cofanie ? "Cofnąć przywracanie?" : "Przywrócić kopię zapasową?",
      "Dane programu wrócą do stanu " + (cofanie ? "sprzed przywracania" : "z " + KM.czas(kiedy)) + ". " +
        "Obecna baza danych nie zostanie usunięta: program odłoży ją obok i zrobi z niej kopię zapasową, " +
        "więc i to można cofnąć.",
      cofanie ? "Cofnij przywracanie" : "Przywróć kopię");
    if (!tak) return;
    try {
      const w = await KM.api("POST", "/api/kopie/" + encodeURIComponent(nazwa) + "/przywroc");
      const odlozona = KM.cytat(String(w.odlozona).split(/[\\/]/).pop());
      KM.komunikat((cofanie ? "Cofnięto przywracanie. " : "Przywrócono kopię zapasową z " + KM.czas(kiedy) + ". ") +
        "Dotychczasową bazę danych odłożono obok jako " + odlozona + " i zapisano jako kopię " + KM.cytat(w.cofnij) + "." +
        (w.zarejestrowano_ponownie > 0 ? " Wgrane pliki, których przywrócona kopia nie znała, dopisano ponownie do " +
          "listy: " + w.zarejestrowano_ponownie + "." : ""),
        "ok", [{ tekst: "Cofnij przywracanie", etykieta: "Cofnij przywracanie kopii " + KM.cytat(nazwa),
          dzialanie: (e) => { e.target.closest(".komunikat").remove(); document.getElementById("tresc").focus();
            przywroc(w.cofnij); } }]);
    } catch (e) {
      // KM.api has told the user.
    }
    KM.odswiez();
  }

  function wiersz(k) {
    const przywracanie = el("button", { type: "button", textContent: "Przywróć",
      "aria-label": "Przywróć kopię " + KM.cytat(k.nazwa), "data-akcja": "przywroc" });
    przywracanie.addEventListener("click", () => przywroc(k.nazwa, k.utworzono));
    const dzialania = [zapisz(k.nazwa), " "];
    if (KM.tenKomputer !== false) dzialania.push(przywracanie);
    return el("tr", {}, [
      el("td", {}, [el("time", { dateTime: k.utworzono, textContent: KM.czas(k.utworzono) })]),
      el("td", { className: "nazwa-pliku", textContent: k.nazwa }),
      el("td", { textContent: KM.rozmiar(k.rozmiar) }),
      el("td", {}, dzialania),
    ]);
  }

  document.addEventListener("DOMContentLoaded", () => {
    const section = document.getElementById("kopie");
    if (!section) return;
    const zrob = el("button", { type: "button", id: "kopie-zrob", className: "glowny", textContent: "Zrób kopię teraz" });
    zrob.addEventListener("click", async () => {
      if (zrob.getAttribute("aria-disabled") === "true") return;
      zrob.setAttribute("aria-disabled", "true");
      zrob.textContent = "Robię kopię…";
      try {
        const { kopia } = await KM.api("POST", "/api/kopie");
        KM.komunikat("Zrobiono kopię " + KM.cytat(kopia.nazwa) + ".", "ok");
      } catch (e) {
        // KM.api has told the user.
      }
      zrob.textContent = "Zrób kopię teraz";
      zrob.setAttribute("aria-disabled", "false");
      KM.odswiez();
    });
    const przyciski = el("div", { className: "przyciski" }, [zrob]);
    if (wOknie()) {
      const pokaz = el("button", { type: "button", id: "kopie-folder", textContent: "Pokaż folder" });
      pokaz.addEventListener("click", () => KM.desktop.reveal(folder).catch((e) => KM.komunikat(e.message)));
      przyciski.append(pokaz);
    }
    const tytul = el("h1", { id: "kopie-tytul", tabIndex: -1, textContent: "Kopie zapasowe" });
    lista = KM.lista({
      id: "kopie-lista",
      podpis: "Kopie zapasowe bazy danych",
      kolumny: [{ nazwa: "Utworzono" }, { nazwa: "Plik" }, { nazwa: "Rozmiar" }, { nazwa: "Działania", ukryta: true }],
      pusto: "Nie ma jeszcze żadnej kopii zapasowej.",
      pobierz: pobierz,
      wiersz: wiersz,
      fokusGdyPusto: () => zrob,
    });
    section.replaceChildren(tytul, el("p", { id: "kopie-opis" }), przyciski, ...lista.wezly);
    KM.przyOdswiezaniu(() => lista.odswiez());
  });
})();
