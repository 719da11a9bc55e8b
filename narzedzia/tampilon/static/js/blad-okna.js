// Reports the page's own script errors and unhandled promise rejections into the program's
// log (POST /api/blad-okna), so that a user's report leads to them. A report that fails is
// dropped quietly: reporting must never cause further reports.
(function () {
  "use strict";

  const TRASA = "/api/blad-okna";

  function tekst(v) {
    try {
      return v === undefined || v === null ? "" : String(v);
    } catch (e) {
      return "";
    }
  }

  function zglos(rodzaj, komunikat, slad) {
    try {
      fetch(TRASA, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ rodzaj: rodzaj, komunikat: komunikat, adres: location.href, slad: slad }),
        keepalive: true,
      }).catch(() => {});
    } catch (e) {
      // Nothing to do: a failed report is not reported again.
    }
  }

  window.addEventListener("error", (event) => {
    try {
      const blad = event.error;
      const miejsce = event.filename ? event.filename + ":" + event.lineno + ":" + event.colno : "";
      zglos(
        tekst((blad && blad.name) || "error"),
        tekst(event.message || (blad && blad.message)),
        tekst((blad && blad.stack) || miejsce)
      );
    } catch (e) {
      // See zglos.
    }
  });

  window.addEventListener("unhandledrejection", (event) => {
    try {
      const powod = event.reason;
      // A failed call of KM.api was already shown to the user, and the server keeps its own
      // record of the failures that need one.
      if (powod && powod.pokazany) return;
      const blad = powod instanceof Error;
      zglos(
        blad ? tekst(powod.name) : "unhandledrejection",
        blad ? tekst(powod.message) : tekst(powod),
        blad ? tekst(powod.stack) : ""
      );
    } catch (e) {
      // See zglos.
    }
  });
})();
