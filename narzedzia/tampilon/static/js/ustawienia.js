// Screen #ustawienia: how long unused files are kept, and access from the network. The
// network panel is a fieldset of its own, so that further access controls join it there.
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});
  const el = (...a) => KM.el(...a);
  const DNI_OD = 1;
  const DNI_DO = 3650;

  // Whole days in range, or a Polish sentence saying what is wrong.
  function sprawdzDni(tekst) {
    const t = String(tekst).trim();
    if (!/^\d+$/.test(t)) return { blad: "Wpisz liczbę całkowitą dni, od " + DNI_OD + " do " + DNI_DO + "." };
    const n = Number(t);
    if (n < DNI_OD || n > DNI_DO) return { blad: "Liczba dni musi być od " + DNI_OD + " do " + DNI_DO + "." };
    return { dni: n };
  }

  function pokazBlad(pole, komunikat, tekst) {
    pole.setAttribute("aria-invalid", tekst ? "true" : "false");
    komunikat.textContent = tekst || "";
    komunikat.hidden = !tekst;
  }

  function zbuduj(section) {
    const dni = el("input", { type: "text", id: "ustawienia-dni", inputMode: "numeric", autocomplete: "off",
      required: true, size: 6, "aria-describedby": "ustawienia-dni-opis ustawienia-dni-blad" });
    const dniBlad = el("p", { id: "ustawienia-dni-blad", className: "blad-pola", hidden: true });
    const przechowywanie = el("fieldset", {}, [
      el("legend", { textContent: "Przechowywanie plików" }),
      el("label", { htmlFor: "ustawienia-dni", textContent: "Usuwaj nieużywane pliki po tylu dniach" }),
      dni,
      el("p", { id: "ustawienia-dni-opis", className: "uwaga", textContent:
        "Raz na dobę program usuwa wgrane pliki i wyniki, których nie zmieniano dłużej niż podana liczba dni. " +
        "Podaj liczbę całkowitą od " + DNI_OD + " do " + DNI_DO + "." }),
      dniBlad,
    ]);

    const lan = el("input", { type: "checkbox", id: "ustawienia-lan", role: "switch",
      "aria-describedby": "ustawienia-lan-opis" });
    const siec = el("fieldset", { id: "ustawienia-siec" }, [
      el("legend", { textContent: "Dostęp z sieci" }),
      el("div", { className: "przelacznik" }, [lan,
        el("label", { htmlFor: "ustawienia-lan", textContent: "Pozwól otwierać program z innych komputerów w sieci lokalnej" })]),
      el("p", { id: "ustawienia-lan-opis", className: "uwaga", textContent:
        "Zmiana zacznie działać po ponownym uruchomieniu programu: po zapisaniu możesz je zrobić od razu przyciskiem " +
        "„Uruchom ponownie teraz”. Bez dostępu z sieci program odpowiada tylko na tym komputerze." }),
      el("div", { id: "ustawienia-siec-klucz" }),
    ]);
    // Shown only on this computer: another machine never sees the key or the switch.
    siec.hidden = true;
    const klucz = zbudujKlucz(siec.querySelector("#ustawienia-siec-klucz"));

    const zapisz = el("button", { type: "submit", className: "glowny", textContent: "Zapisz ustawienia" });
    const formularz = el("form", { id: "ustawienia-formularz", noValidate: true }, [przechowywanie, siec,
      el("div", { className: "przyciski" }, [zapisz])]);

    dni.addEventListener("input", () => pokazBlad(dni, dniBlad, ""));
    formularz.addEventListener("submit", async (event) => {
      event.preventDefault();
      const wynik = sprawdzDni(dni.value);
      if (wynik.blad) {
        pokazBlad(dni, dniBlad, wynik.blad);
        dni.focus();
        return;
      }
      zapisz.disabled = true;
      try {
        const zmiany = { dni_przechowywania: wynik.dni };
        if (!siec.hidden) zmiany.lan_full_access = lan.checked;
        const stan = await KM.api("POST", "/api/ustawienia", zmiany);
        wypelnij(stan);
        KM.komunikat("Zapisano ustawienia.", "ok");
      } catch (e) {
        // KM.api has told the user.
      }
      zapisz.disabled = false;
      zapisz.focus();
      KM.odswiez();
    });

    section.replaceChildren(el("h1", { id: "ustawienia-tytul", tabIndex: -1, textContent: "Ustawienia" }), formularz);

    function wypelnij(stan) {
      dni.value = String(stan.dni_przechowywania);
      pokazBlad(dni, dniBlad, "");
      lan.checked = !!stan.lan_full_access;
    }

    // Another client's change shows, but never over what the user is typing here.
    KM.przyOdswiezaniu(async () => {
      const stan = await KM.api("GET", "/api/ustawienia");
      if (!formularz.contains(document.activeElement)) wypelnij(stan);
    });
    KM.przyOdswiezaniu(async () => {
      const dostep = await KM.api("GET", "/api/dostep-z-sieci");
      siec.hidden = !dostep.ten_komputer;
      if (dostep.ten_komputer) klucz.pokaz(dostep);
    });
  }

  // The key part of the network panel: whether the program listens on the network now, the
  // restart that makes a changed switch work, the addresses (key included) for the other
  // machines, each with a copy button, and "Nowy klucz".
  function zbudujKlucz(miejsce) {
    const stanSieci = el("p", { id: "ustawienia-siec-stan", "aria-live": "polite" });
    const uruchom = el("button", { type: "button", id: "ustawienia-uruchom-ponownie", textContent: "Uruchom ponownie teraz",
      "aria-describedby": "ustawienia-uruchom-opis" });
    const ponownie = el("div", { id: "ustawienia-ponownie", hidden: true }, [
      el("p", { id: "ustawienia-uruchom-opis", className: "uwaga", textContent:
        "Program uruchomi się ponownie, a ta strona wczyta się sama, gdy program znów odpowie — zwykle po chwili. " +
        "Wgrane pliki, wyniki, kopie i ustawienia zostają; wgrywanie, które trwa w tej chwili, zostanie przerwane." }),
      el("div", { className: "przyciski" }, [uruchom])]);
    // What the program will do on the network after the restart; the page waits for that.
    let wSieciPotem = false;
    let uruchamiany = false;
    const lista = el("ul", { id: "ustawienia-siec-adresy", className: "adresy" });
    const nowy = el("button", { type: "button", id: "ustawienia-nowy-klucz", textContent: "Nowy klucz" });
    const opis = el("p", { className: "uwaga", textContent:
      "Inne komputery otwierają program jednym z tych adresów; klucz w adresie wpuszcza je do programu. " +
      "Podawaj go tylko komputerom tej pracowni. Nowy klucz wylogowuje wszystkie inne komputery." });
    const klucze = el("div", { hidden: true }, [el("h2", { textContent: "Adresy dla innych komputerów" }), opis, lista,
      el("div", { className: "przyciski" }, [nowy])]);
    miejsce.replaceChildren(stanSieci, ponownie, klucze);

    async function kopiuj(adres, przycisk) {
      try {
        await navigator.clipboard.writeText(adres);
      } catch (e) {
        // Without the clipboard (a page not in a secure context) the address is selected instead.
        const pole = przycisk.previousElementSibling;
        pole.focus();
        pole.select();
        document.execCommand("copy");
      }
      KM.komunikat("Skopiowano adres.", "ok");
    }

    function pokaz(dostep) {
      const adresy = dostep.adresy || [];
      wSieciPotem = !!dostep.w_sieci_po_ponownym_uruchomieniu;
      // The switch differs from what the server listens on: the restart makes it work.
      const zmiana = wSieciPotem !== !!dostep.nasluchuje;
      if (!uruchamiany) {
        ponownie.hidden = !zmiana;
        stanSieci.textContent = zmiana
          ? wSieciPotem
            ? "Dostęp z sieci jest włączony, ale zacznie działać dopiero po ponownym uruchomieniu programu. Do tego " +
              "czasu program odpowiada tylko na tym komputerze, a poniższe adresy jeszcze nie działają."
            : "Dostęp z sieci jest wyłączony, ale przestanie działać dopiero po ponownym uruchomieniu programu. Do " +
              "tego czasu inne komputery z kluczem nadal mogą otworzyć program."
          : dostep.nasluchuje
            ? "Program nasłuchuje teraz w sieci: inne komputery mogą go otworzyć adresem z kluczem."
            : adresy.length
              // The address is fixed by the program's HOST variable, which the switch does not change.
              ? "Dostęp z sieci jest włączony, ale adres programu ustala zmienna środowiska, więc program odpowiada " +
                "tylko na tym komputerze."
              : "Program odpowiada teraz tylko na tym komputerze.";
      }
      klucze.hidden = adresy.length === 0;
      const aktywny = document.activeElement && lista.contains(document.activeElement) ? document.activeElement.id : null;
      lista.replaceChildren(...adresy.map((adres, i) => {
        const pole = el("input", { type: "text", readOnly: true, value: adres, id: "ustawienia-adres-" + i,
          className: "adres", "aria-label": "Adres dla innych komputerów " + (i + 1) });
        const przycisk = el("button", { type: "button", textContent: "Kopiuj", id: "ustawienia-kopiuj-" + i,
          "aria-label": "Kopiuj adres " + (i + 1) });
        przycisk.addEventListener("click", () => kopiuj(adres, przycisk));
        return el("li", {}, [pole, przycisk]);
      }));
      if (aktywny && document.getElementById(aktywny)) document.getElementById(aktywny).focus();
    }

    uruchom.addEventListener("click", async () => {
      if (document.querySelector("#pliki-postep .wgrywanie")) {
        const tak = await KM.zapytaj("Uruchom ponownie teraz",
          "Trwa wgrywanie plików. Ponowne uruchomienie je przerwie i te pliki trzeba będzie wgrać jeszcze raz. " +
          "Uruchomić program ponownie teraz?", "Uruchom ponownie teraz");
        if (!tak) {
          uruchom.focus();
          return;
        }
      }
      uruchom.disabled = true;
      const oczekiwane = wSieciPotem;
      try {
        await KM.api("POST", "/api/uruchom-ponownie");
      } catch (e) {
        // KM.api has told the user.
        uruchom.disabled = false;
        uruchom.focus();
        return;
      }
      uruchamiany = true;
      stanSieci.textContent = "Program uruchamia się ponownie. Strona wczyta się sama, gdy program znów odpowie.";
      // The server that answered stops a moment later: the page waits for the one that listens
      // as the switch says, then loads again (in the window the program reloads it itself).
      const koniec = Date.now() + 60000;
      while (Date.now() < koniec) {
        await new Promise((dalej) => setTimeout(dalej, 250));
        try {
          const odp = await fetch("/api/dostep-z-sieci", { cache: "no-store" });
          if (odp.ok && (await odp.json()).nasluchuje === oczekiwane) {
            if (!(KM.desktop && KM.desktop.available())) location.reload();
            return;
          }
        } catch (e) {
          // Not answering yet.
        }
      }
      uruchamiany = false;
      uruchom.disabled = false;
      KM.komunikat("Program nie wrócił po ponownym uruchomieniu. Uruchom go jeszcze raz; jeśli to się powtarza, " +
        "napisz do nas i dołącz plik logu.");
    });

    nowy.addEventListener("click", async () => {
      const tak = await KM.zapytaj("Nowy klucz dostępu",
        "Wszystkie inne komputery stracą dostęp do programu i trzeba im będzie podać nowy adres. Utworzyć nowy klucz?",
        "Utwórz nowy klucz");
      if (!tak) {
        nowy.focus();
        return;
      }
      nowy.disabled = true;
      try {
        pokaz(await KM.api("POST", "/api/dostep-z-sieci/nowy-klucz"));
        KM.komunikat("Utworzono nowy klucz. Inne komputery muszą otworzyć program nowym adresem.", "ok");
      } catch (e) {
        // KM.api has told the user.
      }
      nowy.disabled = false;
      nowy.focus();
    });

    return { pokaz };
  }

  document.addEventListener("DOMContentLoaded", () => {
    const section = document.getElementById("ustawienia");
    if (section) zbuduj(section);
  });
})();
