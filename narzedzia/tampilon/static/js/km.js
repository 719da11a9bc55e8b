// The shared interface object KM: the information box, questions, messages for the user,
// calls to the program's server, Polish formats, paged lists and the refresh of the screens.
// Other scripts add to it (KM.desktop, KM.naprawa, ...).
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});

  // How long a success message stays before it fades away; errors stay until dismissed.
  const CZAS_SUKCESU_MS = 6000;

  KM.el = function (tag, props, children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k.startsWith("aria-") || k.startsWith("data-") || k === "role") node.setAttribute(k, v);
      else node[k] = v;
    }
    for (const child of children || []) if (child !== null && child !== undefined) node.append(child);
    return node;
  };

  // „name” as the messages and labels quote it.
  KM.cytat = (tekst) => "„" + tekst + "”";

  // "1 plik", "3 pliki", "25 plików": a count with the Polish form of its noun.
  KM.ile = function (n, jeden, kilka, wiele) {
    const reszta10 = n % 10;
    const reszta100 = n % 100;
    const forma = n === 1 ? jeden : reszta10 >= 2 && reszta10 <= 4 && (reszta100 < 12 || reszta100 > 14) ? kilka : wiele;
    return n + " " + forma;
  };

  // A message about files: their names while there are a few ("Wgrano: „a”, „b”."), their
  // number when there are more ("Wgrano 25 plików."), so that a message stays short.
  const NAJWYZEJ_NAZW = 3;
  KM.oPlikach = function (czynnosc, nazwy) {
    if (nazwy.length <= NAJWYZEJ_NAZW) return czynnosc + ": " + nazwy.map(KM.cytat).join(", ") + ".";
    return czynnosc + " " + KM.ile(nazwy.length, "plik", "pliki", "plików") + ".";
  };

  const liczba = new Intl.NumberFormat("pl-PL", { maximumFractionDigits: 1 });
  KM.rozmiar = function (bajty) {
    const n = Number(bajty) || 0;
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return liczba.format(n / 1024) + " KB";
    if (n < 1024 * 1024 * 1024) return liczba.format(n / 1024 / 1024) + " MB";
    return liczba.format(n / 1024 / 1024 / 1024) + " GB";
  };

  const data = new Intl.DateTimeFormat("pl-PL", { dateStyle: "medium", timeStyle: "short" });
  // The server's local ISO time ("2026-03-12T08:15:02") as a Polish date.
  KM.czas = function (iso) {
    const d = new Date(String(iso || ""));
    return isNaN(d) ? String(iso || "") : data.format(d);
  };

  // ---- dialogs ----------------------------------------------------------------------------

  // Opens a <dialog> as a modal: the rest of the page is inert, Tab stays inside, Escape
  // closes it, and focus goes back where it was.
  function otworz(dialog, fokus) {
    const wczesniej = document.activeElement;
    // An earlier opening whose close event has not come yet hands over to this one.
    if (dialog.poZamknieciu) dialog.removeEventListener("close", dialog.poZamknieciu);
    dialog.hidden = false;
    if (typeof dialog.showModal === "function") {
      if (!dialog.open) dialog.showModal();
    } else {
      dialog.setAttribute("open", "");
    }
    dialog.poZamknieciu = function poZamknieciu() {
      // The close event comes a moment after the closing: a dialog opened again by then
      // (quick keys) is not closed by it.
      if (dialog.open) return;
      dialog.removeEventListener("close", poZamknieciu);
      dialog.poZamknieciu = null;
      dialog.hidden = true;
      if (wczesniej && wczesniej.isConnected && typeof wczesniej.focus === "function") wczesniej.focus();
    };
    dialog.addEventListener("close", dialog.poZamknieciu);
    if (fokus) fokus.focus();
  }

  // Tab and Shift+Tab go round the open dialog's own controls and never leave it.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Tab") return;
    const dialog = document.querySelector("dialog[open]");
    if (!dialog) return;
    const kontrolki = [...dialog.querySelectorAll("a[href], button:not([disabled]), input:not([disabled])")]
      .filter((k) => k.offsetParent !== null);
    if (!kontrolki.length) return;
    const pierwsza = kontrolki[0];
    const ostatnia = kontrolki[kontrolki.length - 1];
    if (e.shiftKey && (document.activeElement === pierwsza || !dialog.contains(document.activeElement))) {
      e.preventDefault();
      ostatnia.focus();
    } else if (!e.shiftKey && (document.activeElement === ostatnia || !dialog.contains(document.activeElement))) {
      e.preventDefault();
      pierwsza.focus();
    }
  });

  function zamknij(dialog, wynik) {
    if (typeof dialog.close === "function" && dialog.open) dialog.close(wynik);
    else {
      dialog.removeAttribute("open");
      dialog.dispatchEvent(new Event("close"));
    }
  }

  // Shows a text in the information box (the window's "O programie" uses it), with the
  // address where users write for help.
  KM.info = function (text) {
    const box = document.getElementById("info");
    document.getElementById("info-tekst").textContent = String(text);
    const kontakt = document.getElementById("info-kontakt");
    kontakt.replaceChildren();
    if (KM.kontakt) kontakt.append("Pomoc i pytania: ", linkKontaktu());
    otworz(box, document.getElementById("info-zamknij"));
  };

  // Asks a yes/no question; resolves true only when the user chose the action.
  // Escape, "Anuluj" and closing the box answer false.
  let poprzedniePytanie = null;  // ends the question still waiting for its close event
  KM.zapytaj = function (tytul, tekst, akcja) {
    const box = document.getElementById("pytanie");
    if (poprzedniePytanie) poprzedniePytanie();
    document.getElementById("pytanie-tytul").textContent = tytul;
    document.getElementById("pytanie-tekst").textContent = tekst;
    const tak = document.getElementById("pytanie-tak");
    tak.textContent = akcja;
    return new Promise((odpowiedz) => {
      let zgoda = false;
      const naTak = () => {
        zgoda = true;
        zamknij(box);
      };
      const naNie = () => zamknij(box);
      tak.addEventListener("click", naTak);
      document.getElementById("pytanie-nie").addEventListener("click", naNie);
      const zakoncz = () => {
        poprzedniePytanie = null;
        box.removeEventListener("close", koniec);
        tak.removeEventListener("click", naTak);
        document.getElementById("pytanie-nie").removeEventListener("click", naNie);
        odpowiedz(zgoda);
      };
      function koniec() {
        if (!box.open) zakoncz();  // else an earlier closing's event, see otworz
      }
      box.addEventListener("close", koniec);
      poprzedniePytanie = zakoncz;
      // The harmless answer has the focus, so that Enter never deletes by accident.
      otworz(box, document.getElementById("pytanie-nie"));
    });
  };

  // ---- messages ---------------------------------------------------------------------------

  function linkKontaktu() {
    return KM.el("a", { href: "mailto:" + KM.kontakt, textContent: KM.kontakt });
  }

  // Shows a message at the top of the page, in the flow, so that it never covers a control.
  // kind "blad" (the default) and "info" stay until dismissed; "ok" goes after a few seconds,
  // unless it offers actions ([{tekst, etykieta, dzialanie}]: buttons under its text), which
  // wait for the user.
  KM.komunikat = function (text, kind, akcje) {
    const rodzaj = kind || "blad";
    const list = document.getElementById("komunikaty");
    // The same error again (a refresh while the program is unreachable) is not piled up.
    for (const stary of list.querySelectorAll(".komunikat.blad"))
      if (rodzaj === "blad" && stary.querySelector("pre").textContent === String(text)) return stary;
    const item = KM.el("div", { className: "komunikat " + rodzaj, role: rodzaj === "blad" ? "alert" : "status" });
    const tresc = KM.el("div", { className: "tresc" }, [KM.el("pre", { textContent: String(text) })]);
    // "napisz do nas" in a message says where.
    if (KM.kontakt && /napisz do nas/i.test(String(text)))
      tresc.append(KM.el("p", { className: "kontakt" }, ["Adres: ", linkKontaktu()]));
    // An error mark is for support: the report they need is one click away (on this computer).
    if (rodzaj === "blad" && /znak błędu/.test(String(text)) && KM.zapiszRaport && KM.tenKomputer !== false)
      akcje = [...(akcje || []), { tekst: "Zapisz raport dla pomocy technicznej", dzialanie: () => KM.zapiszRaport() }];
    if (akcje && akcje.length) {
      tresc.append(KM.el("div", { className: "przyciski" }, akcje.map((a) => {
        const b = KM.el("button", { type: "button", textContent: a.tekst });
        if (a.etykieta) b.setAttribute("aria-label", a.etykieta);
        b.addEventListener("click", a.dzialanie);
        return b;
      })));
    }
    const close = KM.el("button", { type: "button", className: "zamknij", textContent: "×",
      "aria-label": "Zamknij komunikat" });
    close.addEventListener("click", () => {
      // Focus would be lost with the button: it goes to the page's content instead.
      if (item.contains(document.activeElement)) document.getElementById("tresc").focus();
      item.remove();
    });
    item.append(tresc, close);
    list.append(item);
    if (rodzaj === "ok" && !(akcje && akcje.length)) {
      setTimeout(() => {
        item.classList.add("znika");
        setTimeout(() => item.remove(), 600);
      }, CZAS_SUKCESU_MS);
    }
    return item;
  };

  // ---- the server -------------------------------------------------------------------------

  // The sentence for a failed answer: the server's `detail`, or a general one.
  KM.trescBledu = function (status, data) {
    return data && typeof data.detail === "string" && data.detail.trim()
      ? data.detail
      : "Coś poszło nie tak (HTTP " + status + "). Spróbuj ponownie.";
  };

  // Calls the program's server and returns the JSON answer. A failed call shows the
  // server's `detail` to the user and rejects with it.
  KM.api = async function (method, path, body) {
    const init = { method: method, headers: {} };
    if (body instanceof FormData) {
      init.body = body;
    } else if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (e) {
      const text = "Program nie odpowiada. Spróbuj jeszcze raz za chwilę.";
      KM.komunikat(text);
      const error = new Error(text);
      error.pokazany = true;
      throw error;
    }
    const type = response.headers.get("Content-Type") || "";
    const data = type.includes("application/json") ? await response.json().catch(() => null) : null;
    if (!response.ok) {
      const detail = KM.trescBledu(response.status, data);
      KM.komunikat(detail);
      const error = new Error(detail);
      error.pokazany = true;
      error.status = response.status;
      error.dane = data;
      throw error;
    }
    return data;
  };

  // ---- paged lists ------------------------------------------------------------------------

  // A paged table: `pobierz(offset, limit)` resolves to {pozycje, razem}; `wiersz(pozycja)`
  // builds one <tr> whose controls carry data-akcja. Shows "1–20 z 45" with the previous and
  // next page buttons. A refresh keeps the focus in place: on the same control of the row at
  // the same index (the next row once a row is gone), or on `fokusGdyPusto()` when none is left.
  KM.lista = function (opcje) {
    const rozmiar = opcje.naStronie || 20;
    let offset = 0;
    const kolumny = opcje.kolumny.map((k) => k.nazwa);
    const body = KM.el("tbody", { role: "rowgroup" });
    const tabela = KM.el("table", { className: "lista", id: opcje.id, role: "table" }, [
      KM.el("caption", { className: "niewidoczne", textContent: opcje.podpis }),
      KM.el("thead", { role: "rowgroup" }, [KM.el("tr", { role: "row" }, opcje.kolumny.map((k) =>
        KM.el("th", { scope: "col", role: "columnheader" },
          [k.ukryta ? KM.el("span", { className: "niewidoczne", textContent: k.nazwa }) : k.nazwa])))]),
      body,
    ]);
    const pusto = KM.el("p", { className: "pusto", textContent: opcje.pusto, hidden: true });
    const licznik = KM.el("p", { className: "licznik" });
    const poprzednie = KM.el("button", { type: "button", textContent: "Poprzednie" });
    const nastepne = KM.el("button", { type: "button", textContent: "Następne" });
    const stronicowanie = KM.el("div", { className: "stronicowanie" },
      [licznik, KM.el("div", { className: "przyciski" }, [poprzednie, nastepne])]);

    // Where the focus is within the rows: {indeks, akcja}, or null.
    function gdzieFokus() {
      const a = document.activeElement;
      if (!a || !body.contains(a) || !a.dataset.akcja) return null;
      return { indeks: a.closest("tr").sectionRowIndex, akcja: a.dataset.akcja };
    }

    async function odswiez(fokus) {
      let wynik = await opcje.pobierz(offset, rozmiar);
      // The last row of the last page went: show the page before it.
      if (!wynik.pozycje.length && offset > 0) {
        offset = Math.max(0, Math.floor((wynik.razem - 1) / rozmiar) * rozmiar);
        if (fokus) fokus = { indeks: rozmiar, akcja: fokus.akcja };
        wynik = await opcje.pobierz(offset, rozmiar);
      }
      fokus = fokus || gdzieFokus();
      const razem = wynik.razem;
      body.replaceChildren(...wynik.pozycje.map((p) => {
        const tr = opcje.wiersz(p);
        tr.setAttribute("role", "row");
        [...tr.children].forEach((td, i) => {
          td.setAttribute("role", "cell");
          td.dataset.etykieta = kolumny[i] || "";
        });
        return tr;
      }));
      pusto.hidden = razem > 0;
      tabela.hidden = razem === 0;
      stronicowanie.hidden = razem <= rozmiar && offset === 0;
      const doN = offset + wynik.pozycje.length;
      licznik.textContent = razem ? offset + 1 + "–" + doN + " z " + razem : "";
      poprzednie.disabled = offset === 0;
      nastepne.disabled = doN >= razem;
      if (fokus) {
        const wiersze = body.rows;
        const wiersz = wiersze.length ? wiersze[Math.min(fokus.indeks, wiersze.length - 1)] : null;
        const cel = wiersz && wiersz.querySelector('[data-akcja="' + fokus.akcja + '"]');
        (cel || opcje.fokusGdyPusto()).focus();
      }
    }

    // A disabled button cannot keep the focus: it moves to the other one.
    poprzednie.addEventListener("click", () => {
      offset = Math.max(0, offset - rozmiar);
      odswiez().then(() => (poprzednie.disabled ? nastepne : poprzednie).focus()).catch(() => {});
    });
    nastepne.addEventListener("click", () => {
      offset += rozmiar;
      odswiez().then(() => (nastepne.disabled ? poprzednie : nastepne).focus()).catch(() => {});
    });

    return { wezly: [tabela, pusto, stronicowanie], odswiez: odswiez, gdzieFokus: gdzieFokus };
  };

  // ---- refresh ----------------------------------------------------------------------------

  // Each screen registers how it refreshes; KM.odswiez runs them all, at most one run at a
  // time (a request while one runs is folded into one more run afterwards).
  const odswiezanie = [];
  let trwa = null;
  let jeszcze = false;
  KM.przyOdswiezaniu = (fn) => odswiezanie.push(fn);
  KM.odswiez = function () {
    if (trwa) {
      jeszcze = true;
      return trwa;
    }
    trwa = Promise.allSettled(odswiezanie.map((fn) => Promise.resolve().then(fn))).then(() => {
      trwa = null;
      if (jeszcze) {
        jeszcze = false;
        return KM.odswiez();
      }
    });
    return trwa;
  };

  // Changes made elsewhere (another browser, a second launch that brings the window
  // forward) show as soon as the page is seen again.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") KM.odswiez();
  });
  window.addEventListener("focus", () => KM.odswiez());

  document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("info-zamknij").addEventListener("click", () => zamknij(document.getElementById("info")));
  });
})();
