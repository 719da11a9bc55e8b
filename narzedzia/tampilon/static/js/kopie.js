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
      " najnowszych kopii. Z nich program przywraca bazę, gdy ta się uszkodzi.";
    return { pozycje: dane.kopie.slice(offset, offset + limit), razem: dane.kopie.length };
  }

  function wiersz(k) {
    return el("tr", {}, [
      el("td", {}, [el("time", { dateTime: k.utworzono, textContent: KM.czas(k.utworzono) })]),
      el("td", { className: "nazwa-pliku", textContent: k.nazwa }),
      el("td", { textContent: KM.rozmiar(k.rozmiar) }),
      el("td", {}, [zapisz(k.nazwa)]),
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
