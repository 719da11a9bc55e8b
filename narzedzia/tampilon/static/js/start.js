// Start of the page: the version and the contact, the screens behind the navigation (F1: the
// help), the About box, ending the program from a browser, and the first refresh of every list.
(function () {
  "use strict";

  const EKRANY = ["pliki", "wyniki", "ustawienia", "kopie", "pomoc"];

  // Shows the screen named by the address's "#…"; the first one when it names none.
  function pokazEkran(przenies) {
    const nazwa = EKRANY.includes(location.hash.slice(1)) ? location.hash.slice(1) : EKRANY[0];
    for (const e of EKRANY) document.getElementById(e).hidden = e !== nazwa;
    for (const a of document.querySelectorAll(".nawigacja a")) {
      if (a.getAttribute("href") === "#" + nazwa) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    }
    document.title = document.getElementById(nazwa + "-tytul").textContent + " — Tampilon";
    // A screen chosen by the user gets the focus on its heading, so a screen reader reads it.
    if (przenies) document.getElementById(nazwa + "-tytul").focus();
  }

  async function oProgramie() {
    try {
      const o = await KM.api("GET", "/api/o-programie");
      KM.info(o.nazwa + " " + o.wersja + "\n\nDane: " + o.dane + "\nLog: " + o.log);
    } catch (e) {
      // KM.api has told the user.
    }
  }

  async function zakoncz() {
    const tak = await KM.zapytaj("Zakończyć program?",
      "Program przestanie działać, a ta strona przestanie odpowiadać. Aby wrócić, uruchom program ponownie.",
      "Zakończ program");
    if (!tak) return;
    try {
      await KM.api("POST", "/api/zakoncz");
      KM.komunikat("Program zakończył pracę. Możesz zamknąć tę kartę.", "info");
    } catch (e) {
      // KM.api has told the user (409: the program's own window is open and ends it).
    }
  }

  document.addEventListener("DOMContentLoaded", async () => {
    pokazEkran(false);
    window.addEventListener("hashchange", () => pokazEkran(true));
    // F1 opens the help, as in the window's menu.
    document.addEventListener("keydown", (e) => {
      if (e.key !== "F1" || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
      e.preventDefault();
      if (location.hash === "#pomoc") document.getElementById("pomoc-tytul").focus();
      else location.hash = "#pomoc";
    });
    document.getElementById("o-programie").addEventListener("click", oProgramie);
    const koniec = document.getElementById("zakoncz");
    koniec.addEventListener("click", zakoncz);
    try {
      const [health, o, dostep] = await Promise.all([KM.api("GET", "/api/health"), KM.api("GET", "/api/o-programie"),
        KM.api("GET", "/api/dostep-z-sieci")]);
      document.getElementById("wersja").textContent = "wersja " + health.version;
      KM.kontakt = o.kontakt;
      KM.tenKomputer = !!dostep.ten_komputer;
      // Only this computer's browser may end the program; in the program's window, closing the
      // window ends it.
      koniec.hidden = !KM.tenKomputer || !!(KM.desktop && KM.desktop.available && KM.desktop.available());
    } catch (e) {
      // KM.api has already told the user.
    }
    await KM.odswiez();
    document.body.dataset.gotowe = "1";
  });
})();
