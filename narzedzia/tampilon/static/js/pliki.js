// Screen #pliki: choosing or dropping files, their uploads with progress, speed and a cancel,
// the paged list of uploads with deletion after a question, and a summary of the chosen ones
// as a result file.
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});
  const el = (...a) => KM.el(...a);
  const NA_STRONIE = 20;

  let wybrane = [];          // files chosen or dropped, not yet sent
  let wysylane = 0;          // uploads under way
  const doZestawienia = new Set();  // file_id of the ticked rows, kept across refreshes
  let lista;

  // ---- choosing ---------------------------------------------------------------------------

  function pokazWybrane() {
    const ul = document.getElementById("pliki-wybrane");
    ul.replaceChildren(...wybrane.map((f) => el("li", {}, [el("span", { className: "nazwa-pliku", textContent: f.name }),
      " ", el("span", { className: "uwaga", textContent: KM.rozmiar(f.size) })])));
    document.getElementById("pliki-wybrane-tytul").hidden = !wybrane.length;
    // aria-disabled keeps the button in the tab order and the focus on it while it waits.
    document.getElementById("pliki-wgraj").setAttribute("aria-disabled", wybrane.length ? "false" : "true");
  }

  function dodajWybrane(pliki) {
    if (!pliki || !pliki.length) return;
    wybrane = [...pliki];
    pokazWybrane();
  }

  // ---- uploading --------------------------------------------------------------------------

  function predkosc(bajtyNaSekunde) {
    return KM.rozmiar(Math.round(bajtyNaSekunde)) + "/s";
  }

  // One file in one request, so that each has its own progress bar and its own cancel.
  function wyslij(plik) {
    const nazwa = KM.cytat(plik.name);
    const pasek = el("progress", { max: 100, value: 0, "aria-label": "Wgrywanie " + nazwa });
    const opis = el("span", { className: "postep-opis", textContent: "0%" });
    const anuluj = el("button", { type: "button", textContent: "Anuluj", "aria-label": "Anuluj wgrywanie " + nazwa });
    const li = el("li", { className: "wgrywanie" }, [el("span", { className: "nazwa-pliku", textContent: plik.name }), pasek, opis, anuluj]);
    document.getElementById("pliki-postep").append(li);

    const xhr = new XMLHttpRequest();
    let poprzednio = { czas: performance.now(), bajty: 0 };
    let szybkosc = 0;
    xhr.upload.addEventListener("progress", (e) => {
      if (!e.lengthComputable) return;
      const teraz = performance.now();
      const dt = (teraz - poprzednio.czas) / 1000;
      if (dt > 0.2) {
        const chwilowa = (e.loaded - poprzednio.bajty) / dt;
        szybkosc = szybkosc ? 0.7 * szybkosc + 0.3 * chwilowa : chwilowa;
        poprzednio = { czas: teraz, bajty: e.loaded };
      }
      const procent = Math.floor((e.loaded / e.total) * 100);
      pasek.value = procent;
      opis.textContent = procent + "%" + (szybkosc ? " · " + predkosc(szybkosc) : "");
    });

    return new Promise((gotowe) => {
      const koniec = (wynik) => {
        // The row goes; its cancel button must not take the focus with it.
        if (li.contains(document.activeElement)) document.getElementById("pliki-wgraj").focus();
        li.remove();
        gotowe(wynik);
      };
      anuluj.addEventListener("click", () => xhr.abort());
      xhr.addEventListener("abort", () => {
        KM.komunikat("Przerwano wgrywanie " + nazwa + ".", "ok");
        koniec(null);
      });
      xhr.addEventListener("error", () => {
        KM.komunikat("Nie udało się wgrać " + nazwa + ": program nie odpowiada. Spróbuj jeszcze raz za chwilę.");
        koniec(null);
      });
      xhr.addEventListener("load", () => {
        let dane = null;
        try {
          dane = JSON.parse(xhr.responseText);
        } catch (e) {
          // Shown below as a general failure.
        }
        if (xhr.status >= 200 && xhr.status < 300 && dane && Array.isArray(dane.pliki)) {
          koniec(dane.pliki);
        } else {
          KM.komunikat(KM.trescBledu(xhr.status, dane));
          koniec(null);
        }
      });
      const formularz = new FormData();
      formularz.append("plik", plik, plik.name);
      xhr.open("POST", "/api/pliki");
      xhr.send(formularz);
    });
  }

  async function wgraj() {
    const przycisk = document.getElementById("pliki-wgraj");
    if (przycisk.getAttribute("aria-disabled") === "true") {
      if (!wysylane) KM.komunikat("Wybierz najpierw plik do wgrania.");
      return;
    }
    // Taken at once: a second click finds nothing to send, so nothing goes twice.
    const pliki = wybrane;
    wybrane = [];
    document.getElementById("pliki-wybor").value = "";
    pokazWybrane();
    wysylane += pliki.length;
    const wyniki = await Promise.all(pliki.map((p) => wyslij(p).finally(() => {
      wysylane -= 1;
      KM.odswiez();
    })));
    const wgrane = wyniki.filter(Boolean).flat();
    if (wgrane.length) KM.komunikat(KM.oPlikach("Wgrano", wgrane.map((p) => p.nazwa)), "ok");
  }

  // ---- the list ---------------------------------------------------------------------------

  let wszystkich = 0;  // uploads in all, as the last page told

  async function pobierz(offset, limit) {
    const { pliki, razem } = await KM.api("GET", "/api/pliki?limit=" + limit + "&offset=" + offset);
    wszystkich = razem;
    pokazZaznaczenie();
    return { pozycje: pliki, razem: razem };
  }

  // "Zaznacz wszystkie" is ticked when every upload is, half-ticked when some are; the count
  // of the ticked ones stands beside it.
  function pokazZaznaczenie() {
    const wszystkie = document.getElementById("pliki-wszystkie");
    if (!wszystkie) return;
    wszystkie.checked = wszystkich > 0 && doZestawienia.size >= wszystkich;
    wszystkie.indeterminate = doZestawienia.size > 0 && !wszystkie.checked;
    wszystkie.disabled = wszystkich === 0;
    document.getElementById("pliki-zaznaczone").textContent =
      doZestawienia.size ? "Zaznaczono " + KM.ile(doZestawienia.size, "plik", "pliki", "plików") + "." : "";
  }

  // Ticks every upload, on every page (or none, when all were ticked).
  async function zaznaczWszystkie(zaznacz) {
    doZestawienia.clear();
    const NA_RAZ = 500;
    for (let offset = 0; zaznacz; offset += NA_RAZ) {
      const { pliki, razem } = await KM.api("GET", "/api/pliki?limit=" + NA_RAZ + "&offset=" + offset);
      for (const p of pliki) doZestawienia.add(p.file_id);
      if (!pliki.length || offset + NA_RAZ >= razem) break;
    }
    await lista.odswiez();
  }

  async function usun(p) {
    const nazwa = KM.cytat(p.nazwa);
    const tak = await KM.zapytaj("Usunąć plik?", "Plik " + nazwa + " zniknie z listy i z dysku. Tego nie da się cofnąć.", "Usuń plik");
    if (!tak) return;
    const fokus = lista.gdzieFokus();
    try {
      await KM.api("DELETE", "/api/pliki/" + encodeURIComponent(p.file_id));
      doZestawienia.delete(p.file_id);
      KM.komunikat("Usunięto " + nazwa + ".", "ok");
    } catch (e) {
      // KM.api has told the user.
    }
    await lista.odswiez(fokus || undefined).catch(() => {});
  }

  function wiersz(p) {
    const nazwa = KM.cytat(p.nazwa);
    const wybor = el("input", { type: "checkbox", value: p.file_id, checked: doZestawienia.has(p.file_id),
      "aria-label": "Zaznacz " + nazwa + " do zestawienia", "data-akcja": "zaznacz" });
    wybor.addEventListener("change", () => {
      if (wybor.checked) doZestawienia.add(p.file_id);
      else doZestawienia.delete(p.file_id);
      pokazZaznaczenie();
    });
    const przycisk = el("button", { type: "button", className: "usun", textContent: "Usuń",
      "aria-label": "Usuń " + nazwa, "data-akcja": "usun" });
    przycisk.addEventListener("click", () => usun(p));
    return el("tr", {}, [
      el("td", {}, [wybor]),
      el("td", { className: "nazwa-pliku", textContent: p.nazwa }),
      el("td", { textContent: KM.rozmiar(p.size) }),
      el("td", {}, [el("time", { dateTime: p.created_at, textContent: KM.czas(p.created_at) })]),
      el("td", {}, [przycisk]),
    ]);
  }

  // ---- the screen -------------------------------------------------------------------------

  function zbuduj(section) {
    const wybor = el("input", { type: "file", id: "pliki-wybor", multiple: true, tabIndex: -1, className: "niewidoczne", "aria-label": "Wybierz pliki",
      "aria-hidden": "true" });
    wybor.addEventListener("change", () => dodajWybrane(wybor.files));
    const przyciskWyboru = el("button", { type: "button", id: "pliki-wybierz", textContent: "Wybierz pliki…" });
    przyciskWyboru.addEventListener("click", () => wybor.click());

    const strefa = el("div", { id: "pliki-strefa", className: "strefa", role: "group", "aria-labelledby": "pliki-strefa-opis" }, [
      el("p", { id: "pliki-strefa-opis", textContent: "Przeciągnij pliki tutaj albo wybierz je z dysku." }),
      przyciskWyboru, wybor,
    ]);
    strefa.addEventListener("dragover", (e) => {
      e.preventDefault();
      strefa.classList.add("nad");
    });
    strefa.addEventListener("dragleave", () => strefa.classList.remove("nad"));
    strefa.addEventListener("drop", (e) => {
      e.preventDefault();
      strefa.classList.remove("nad");
      dodajWybrane(e.dataTransfer && e.dataTransfer.files);
    });
    // A file dropped beside the zone must not replace the page.
    for (const typ of ["dragover", "drop"]) window.addEventListener(typ, (e) => e.preventDefault());

    const wgrajPrzycisk = el("button", { type: "button", id: "pliki-wgraj", className: "glowny", textContent: "Wgraj",
      "aria-disabled": "true" });
    wgrajPrzycisk.addEventListener("click", () => wgraj());

    lista = KM.lista({
      id: "pliki-lista",
      podpis: "Wgrane pliki",
      kolumny: [{ nazwa: "Zestawienie" }, { nazwa: "Nazwa" }, { nazwa: "Rozmiar" }, { nazwa: "Wgrano" },
        { nazwa: "Działania", ukryta: true }],
      pusto: "Nie wgrano jeszcze żadnego pliku.",
      naStronie: NA_STRONIE,
      pobierz: pobierz,
      wiersz: wiersz,
      fokusGdyPusto: () => przyciskWyboru,
    });

    const wszystkie = el("input", { type: "checkbox", id: "pliki-wszystkie", disabled: true });
    wszystkie.addEventListener("change", () => zaznaczWszystkie(wszystkie.checked).catch(() => {}));
    const zaznaczanie = el("div", { className: "zaznaczanie" }, [
      el("div", { className: "pole-wyboru" }, [wszystkie, el("label", { htmlFor: "pliki-wszystkie", textContent: "Zaznacz wszystkie" })]),
      el("p", { id: "pliki-zaznaczone", className: "uwaga", "aria-live": "polite" }),
    ]);
    const zestawienie = el("button", { type: "button", id: "pliki-zestawienie", textContent: "Utwórz zestawienie zaznaczonych" });
    zestawienie.addEventListener("click", async () => {
      try {
        const { nazwa } = await KM.api("POST", "/api/wyniki", { pliki: [...doZestawienia] });
        KM.komunikat("Utworzono zestawienie " + KM.cytat(nazwa) + " — jest na ekranie „Wyniki”.", "ok");
      } catch (e) {
        // KM.api has told the user.
      }
      KM.odswiez();
    });

    section.replaceChildren(
      el("h1", { id: "pliki-tytul", tabIndex: -1, textContent: "Pliki" }),
      strefa,
      el("h2", { id: "pliki-wybrane-tytul", textContent: "Wybrane do wgrania", hidden: true }),
      el("ul", { id: "pliki-wybrane", className: "pliki-wybrane" }),
      el("div", { className: "przyciski" }, [wgrajPrzycisk]),
      el("ul", { id: "pliki-postep", className: "postep", "aria-label": "Wgrywane pliki" }),
      el("h2", { textContent: "Wgrane pliki" }),
      zaznaczanie,
      ...lista.wezly,
      el("div", { className: "przyciski" }, [zestawienie]),
      el("p", { className: "uwaga", id: "pliki-sprzatanie" }),
    );
  }

  async function odswiezUwage() {
    const { dni_przechowywania: dni } = await KM.api("GET", "/api/ustawienia");
    document.getElementById("pliki-sprzatanie").textContent =
      "Wgrane pliki i wyniki nieużywane dłużej niż " + dni + " " + (dni === 1 ? "dzień" : "dni") +
      " program usuwa sam (można to zmienić w „Ustawieniach”).";
  }

  document.addEventListener("DOMContentLoaded", () => {
    const section = document.getElementById("pliki");
    if (!section) return;
    zbuduj(section);
    KM.przyOdswiezaniu(() => lista.odswiez());
    KM.przyOdswiezaniu(odswiezUwage);
  });
})();
