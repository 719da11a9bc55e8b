// Screen #pomoc: a short guide — where the files are, what the clean-ups and backups do,
// restoring, reaching the program from another computer, and what an error mark is for.
// F1 opens it in a browser as the window's menu "Pomoc" does.
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});
  const el = (...a) => KM.el(...a);

  function rozdzial(tytul, ...akapity) {
    return [el("h2", { textContent: tytul }), ...akapity.map((a) => el("p", {}, Array.isArray(a) ? a : [a]))];
  }

  function sciezka(id) {
    return el("code", { id: id, className: "sciezka" });
  }

  function raport() {
    const przycisk = el("button", { type: "button", id: "pomoc-zapisz-raport", textContent: "Zapisz raport dla pomocy technicznej" });
    przycisk.addEventListener("click", () => KM.zapiszRaport());
    return przycisk;
  }

  function zbuduj(section) {
    section.replaceChildren(
      el("h1", { id: "pomoc-tytul", tabIndex: -1, textContent: "Pomoc" }),
      ...rozdzial("Gdzie są pliki",
        ["Wszystko, co program przechowuje, leży w jego folderze danych: ", sciezka("pomoc-dane"), "."],
        "Wgrane pliki są w podfolderze „uploads”, wyniki (zestawienia) w „output”, kopie zapasowe w „backups”. " +
          "Na ekranie „Wyniki” wynik zapisuje się w wybranym miejscu albo pobiera przez przeglądarkę."),
      ...rozdzial("Porządki",
        "Raz na dobę program usuwa wgrane pliki i wyniki, których nie zmieniano dłużej niż liczba dni podana " +
          "w „Ustawieniach”. Plik usunięty na ekranie „Pliki” znika od razu — tego nie da się cofnąć."),
      ...rozdzial("Kopie zapasowe i przywracanie",
        "Program sam robi kopię swojej bazy danych po uruchomieniu i potem raz na dobę; na ekranie " +
          "„Kopie zapasowe” można zrobić kopię od razu i zapisać ją w innym miejscu, na przykład na pendrivie.",
        "Kopia obejmuje bazę danych programu: listę wgranych plików i ustawienia, nie same pliki.",
        "Żeby wrócić do danych z wybranego dnia (po pomyłkowym usunięciu albo złej zmianie), wybierz przy tej " +
          "kopii „Przywróć”. Obecną bazę program odkłada obok (niczego nie kasuje) i zapisuje jako kopię, więc " +
          "przywracanie można cofnąć przyciskiem „Cofnij przywracanie”.",
        "Gdy baza danych się uszkodzi, program przy uruchomieniu sam odkłada uszkodzony plik obok, przywraca " +
          "najnowszą zdrową kopię i mówi o tym na górze strony."),
      ...rozdzial("Dostęp z innego komputera",
        "W „Ustawieniach” na tym komputerze można pozwolić otwierać program z innych komputerów w sieci " +
          "lokalnej. Zmiana zaczyna działać po ponownym uruchomieniu programu, które ustawienia od razu proponują " +
          "(„Uruchom ponownie teraz”). Ustawienia pokazują też adresy z kluczem: inny komputer otwiera program " +
          "jednym z nich w przeglądarce. Inne komputery nie mogą zakończyć programu ani zmienić " +
          "dostępu z sieci."),
      ...rozdzial("Znak błędu",
        "Gdy coś pójdzie nie tak, komunikat podaje ośmioznakowy znak błędu, na przykład „1a2b3c4d”. Ten sam znak " +
          "stoi w logu programu przy pełnym opisie zdarzenia, więc pomoc techniczna od razu go znajdzie.",
        ["Log programu: ", sciezka("pomoc-log"), "."],
        "Raport dla pomocy technicznej zbiera w jednym pliku ZIP to, czego potrzebuje pomoc: wersję programu, " +
          "system, ustawienia (bez klucza dostępu), koniec logu i listę plików danych (same nazwy i rozmiary, " +
          "bez treści). Wyślij go razem ze znakiem błędu."),
      el("div", { className: "przyciski", id: "pomoc-raport" }, [raport()]),
      el("h2", { textContent: "Kontakt" }),
      el("p", { id: "pomoc-kontakt" }),
    );
  }

  async function wypelnij() {
    // Another computer cannot take this computer's log.
    document.getElementById("pomoc-raport").hidden = KM.tenKomputer === false;
    const o = await KM.api("GET", "/api/o-programie");
    document.getElementById("pomoc-dane").textContent = o.dane;
    document.getElementById("pomoc-log").textContent = o.log;
    const kontakt = document.getElementById("pomoc-kontakt");
    kontakt.replaceChildren("Pytania i uwagi: ", el("a", { href: "mailto:" + o.kontakt, textContent: o.kontakt }), ".");
  }

  document.addEventListener("DOMContentLoaded", () => {
    const section = document.getElementById("pomoc");
    if (!section) return;
    zbuduj(section);
    KM.przyOdswiezaniu(wypelnij);
  });
})();
