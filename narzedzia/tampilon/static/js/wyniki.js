// Screen #wyniki: the result files, newest first, a page at a time; in the program's window
// "Zapisz…" saves one through the native Save dialog, in a browser a link downloads it.
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});
  const el = (...a) => KM.el(...a);
  let lista;

  function wOknie() {
    return !!(KM.desktop && KM.desktop.available && KM.desktop.available());
  }

  function pobieranie(nazwa) {
    const href = "/api/wyniki/" + encodeURIComponent(nazwa);
    if (wOknie()) {
      // The accessible name begins with the visible text, which speech input users say.
      const button = el("button", { type: "button", textContent: "Zapisz…", "aria-label": "Zapisz… " + KM.cytat(nazwa),
        "data-akcja": "zapisz" });
      button.addEventListener("click", async () => {
        try {
          const sciezka = await KM.desktop.save_url(href);
          if (sciezka) KM.zapisano(sciezka);
        } catch (e) {
          KM.komunikat(e.message);
        }
      });
      return button;
    }
    return el("a", { href: href, download: nazwa, textContent: "Pobierz", "aria-label": "Pobierz " + KM.cytat(nazwa), "data-akcja": "zapisz" });
  }

  // The server lists every result at once; the page is cut here.
  async function pobierz(offset, limit) {
    const { wyniki } = await KM.api("GET", "/api/wyniki");
    return { pozycje: wyniki.slice(offset, offset + limit), razem: wyniki.length };
  }

  function wiersz(w) {
    return el("tr", {}, [
      el("td", { className: "nazwa-pliku", textContent: w.nazwa }),
      el("td", { textContent: KM.rozmiar(w.rozmiar) }),
      el("td", {}, [el("time", { dateTime: w.zmieniono, textContent: KM.czas(w.zmieniono) })]),
      el("td", {}, [pobieranie(w.nazwa)]),
    ]);
  }

  document.addEventListener("DOMContentLoaded", () => {
    const section = document.getElementById("wyniki");
    if (!section) return;
    const tytul = el("h1", { id: "wyniki-tytul", tabIndex: -1, textContent: "Wyniki" });
    lista = KM.lista({
      id: "wyniki-lista",
      podpis: "Pliki wyników",
      kolumny: [{ nazwa: "Nazwa" }, { nazwa: "Rozmiar" }, { nazwa: "Utworzono" }, { nazwa: "Działania", ukryta: true }],
      pusto: "Nie ma jeszcze żadnego wyniku. Zestawienie zaznaczonych plików tworzy się na ekranie „Pliki”.",
      pobierz: pobierz,
      wiersz: wiersz,
      fokusGdyPusto: () => tytul,
    });
    const wezly = [tytul];
    if (wOknie()) {
      const pokaz = el("button", { type: "button", id: "wyniki-folder", textContent: "Pokaż folder" });
      pokaz.addEventListener("click", () => KM.desktop.reveal("").catch((e) => KM.komunikat(e.message)));
      wezly.push(el("div", { className: "przyciski" }, [pokaz]));
    }
    section.replaceChildren(...wezly, ...lista.wezly);
    KM.przyOdswiezaniu(() => lista.odswiez());
  });
})();
