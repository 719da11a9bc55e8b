// Section #naprawa: tells the user once that the damaged database was set aside and which
// backup was restored, and dismisses the notice for good when the user has read it.
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});

  function nazwaPliku(sciezka) {
    return String(sciezka || "").split(/[\\/]/).pop();
  }

  function tekst(info) {
    const zdania = [
      "Baza danych programu była uszkodzona. Uszkodzony plik nie został usunięty — odłożono go obok jako „" +
        nazwaPliku(info.uszkodzona) + "”.",
    ];
    if (info.przywrocono) {
      zdania.push("Przywrócono kopię zapasową „" + info.przywrocono + "” z " +
        String(info.kopia_z || "").replace("T", " ") + ". Zmiany wprowadzone po jej utworzeniu trzeba powtórzyć.");
    } else {
      zdania.push("Nie udało się przywrócić żadnej kopii zapasowej — program zaczyna z pustą bazą danych.");
    }
    if (info.zarejestrowano_ponownie > 0) {
      zdania.push("Wgrane pliki, których przywrócona baza nie znała, dopisano ponownie do listy: " +
        info.zarejestrowano_ponownie + ".");
    }
    return zdania;
  }

  function pokaz(info) {
    const sekcja = document.getElementById("naprawa");
    const naglowek = document.createElement("h2");
    naglowek.textContent = "Naprawa bazy danych";
    const akapity = tekst(info).map((t) => {
      const p = document.createElement("p");
      p.textContent = t;
      return p;
    });
    const sciezka = document.createElement("p");
    sciezka.className = "sciezka";
    sciezka.textContent = info.uszkodzona || "";
    const przycisk = document.createElement("button");
    przycisk.type = "button";
    przycisk.textContent = "Rozumiem";
    przycisk.addEventListener("click", async () => {
      przycisk.disabled = true;
      try {
        await KM.api("POST", "/api/naprawa-bazy/przeczytane");
        sekcja.hidden = true;
        sekcja.replaceChildren();
      } catch (e) {
        przycisk.disabled = false;  // KM.api has already told the user
      }
    });
    sekcja.replaceChildren(naglowek, ...akapity, sciezka, przycisk);
    sekcja.hidden = false;
  }

  KM.naprawa = async function () {
    try {
      const info = await KM.api("GET", "/api/naprawa-bazy");
      if (info && Object.keys(info).length) pokaz(info);
    } catch (e) {
      // KM.api has already told the user.
    }
  };

  document.addEventListener("DOMContentLoaded", () => KM.naprawa());
})();
