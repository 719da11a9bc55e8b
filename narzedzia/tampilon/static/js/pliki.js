// Section #pliki: uploading files, the list of uploads, a summary of the chosen ones as a
// result file, the list of results and their downloads.
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});

  function el(tag, props, children) {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const child of children || []) node.append(child);
    return node;
  }

  function rozmiar(bajty) {
    if (bajty < 1024) return bajty + " B";
    if (bajty < 1024 * 1024) return (bajty / 1024).toFixed(1).replace(".", ",") + " KB";
    return (bajty / 1024 / 1024).toFixed(1).replace(".", ",") + " MB";
  }

  function czas(iso) {
    return String(iso || "").replace("T", " ");
  }

  function adresWyniku(nazwa) {
    return "/api/wyniki/" + encodeURIComponent(nazwa);
  }

  // In the program's window the native Save dialog saves the file; in a browser a plain
  // link downloads it.
  function pobieranie(nazwa) {
    const href = adresWyniku(nazwa);
    if (KM.desktop && KM.desktop.available && KM.desktop.available()) {
      const button = el("button", { type: "button", textContent: "Zapisz…" });
      button.addEventListener("click", async () => {
        try {
          const sciezka = await KM.desktop.save_url(href);
          if (sciezka) KM.komunikat("Zapisano: " + sciezka, "ok");
        } catch (e) {
          KM.komunikat(e.message);
        }
      });
      return button;
    }
    return el("a", { href: href, download: nazwa, textContent: "Pobierz" });
  }

  async function odswiezPliki() {
    const { pliki } = await KM.api("GET", "/api/pliki");
    const body = document.querySelector("#pliki-lista tbody");
    body.replaceChildren();
    for (const p of pliki) {
      const usun = el("button", { type: "button", textContent: "Usuń" });
      usun.addEventListener("click", async () => {
        try {
          await KM.api("DELETE", "/api/pliki/" + encodeURIComponent(p.file_id));
        } catch (e) {
          // KM.api has told the user.
        }
        odswiezPliki().catch(() => {});
      });
      const wybor = el("input", { type: "checkbox", value: p.file_id, title: "Do zestawienia" });
      body.append(el("tr", {}, [
        el("td", {}, [wybor]),
        el("td", { textContent: p.filename }),
        el("td", { textContent: rozmiar(p.size) }),
        el("td", { textContent: czas(p.created_at) }),
        el("td", {}, [usun]),
      ]));
    }
    document.getElementById("pliki-pusto").hidden = pliki.length > 0;
  }

  async function odswiezWyniki() {
    const { wyniki } = await KM.api("GET", "/api/wyniki");
    const body = document.querySelector("#wyniki-lista tbody");
    body.replaceChildren();
    for (const w of wyniki) {
      body.append(el("tr", {}, [
        el("td", { textContent: w.nazwa }),
        el("td", { textContent: rozmiar(w.rozmiar) }),
        el("td", { textContent: czas(w.zmieniono) }),
        el("td", {}, [pobieranie(w.nazwa)]),
      ]));
    }
    document.getElementById("wyniki-pusto").hidden = wyniki.length > 0;
  }

  function zbuduj(section) {
    const wybor = el("input", { type: "file", id: "pliki-wybor", multiple: true });
    const formularz = el("form", { id: "pliki-wgraj" }, [wybor, " ", el("button", { type: "submit", textContent: "Wgraj" })]);
    formularz.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (!wybor.files.length) {
        KM.komunikat("Wybierz najpierw plik do wgrania.");
        return;
      }
      const dane = new FormData();
      for (const plik of wybor.files) dane.append("plik", plik, plik.name);
      try {
        const { pliki } = await KM.api("POST", "/api/pliki", dane);
        KM.komunikat("Wgrano: " + pliki.map((p) => p.filename).join(", "), "ok");
        formularz.reset();
      } catch (e) {
        // KM.api has told the user.
      }
      odswiezPliki().catch(() => {});
    });

    const zestawienie = el("button", { type: "button", id: "pliki-zestawienie", textContent: "Utwórz zestawienie zaznaczonych" });
    zestawienie.addEventListener("click", async () => {
      const ids = [...document.querySelectorAll("#pliki-lista tbody input:checked")].map((c) => c.value);
      try {
        const { nazwa } = await KM.api("POST", "/api/wyniki", { pliki: ids });
        KM.komunikat("Utworzono: " + nazwa, "ok");
      } catch (e) {
        // KM.api has told the user.
      }
      odswiezWyniki().catch(() => {});
    });

    const tabela = (id, naglowki) =>
      el("table", { id: id }, [
        el("thead", {}, [el("tr", {}, naglowki.map((n) => el("th", { textContent: n })))]),
        el("tbody"),
      ]);

    section.replaceChildren(
      el("h2", { textContent: "Pliki" }),
      formularz,
      tabela("pliki-lista", ["", "Nazwa", "Rozmiar", "Wgrano", ""]),
      el("p", { id: "pliki-pusto", textContent: "Nie wgrano jeszcze żadnego pliku." }),
      zestawienie,
      el("h2", { textContent: "Wyniki" }),
      tabela("wyniki-lista", ["Nazwa", "Rozmiar", "Utworzono", ""]),
      el("p", { id: "wyniki-pusto", textContent: "Nie ma jeszcze żadnego wyniku." }),
      el("p", { className: "uwaga", textContent: "Wgrane pliki i wyniki starsze niż 30 dni program usuwa sam." }),
    );
  }

  KM.pliki = { odswiezPliki, odswiezWyniki };

  document.addEventListener("DOMContentLoaded", () => {
    const section = document.getElementById("pliki");
    if (!section) return;
    zbuduj(section);
    odswiezPliki().catch(() => {});
    odswiezWyniki().catch(() => {});
  });
})();
