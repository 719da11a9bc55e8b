// The shared interface object KM: information box, messages for the user and calls to the
// program's server. Other scripts add to it (KM.desktop, KM.naprawa, ...).
(function () {
  "use strict";

  const KM = (window.KM = window.KM || {});

  // Shows a text in the information box (the window's "O programie" uses it).
  KM.info = function (text) {
    const box = document.getElementById("info");
    document.getElementById("info-tekst").textContent = String(text);
    box.hidden = false;
    document.getElementById("info-zamknij").focus();
  };

  // Shows a message above the page; kind is "blad" or "ok".
  KM.komunikat = function (text, kind) {
    const list = document.getElementById("komunikaty");
    const item = document.createElement("div");
    item.className = "komunikat " + (kind || "blad");
    const p = document.createElement("pre");
    p.textContent = String(text);
    const close = document.createElement("button");
    close.type = "button";
    close.textContent = "×";
    close.title = "Zamknij";
    close.addEventListener("click", () => item.remove());
    item.append(p, close);
    list.append(item);
    return item;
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
      throw new Error(text);
    }
    const type = response.headers.get("Content-Type") || "";
    const data = type.includes("application/json") ? await response.json().catch(() => null) : null;
    if (!response.ok) {
      const detail = data && typeof data.detail === "string" && data.detail.trim()
        ? data.detail
        : "Coś poszło nie tak (HTTP " + response.status + "). Spróbuj ponownie.";
      KM.komunikat(detail);
      const error = new Error(detail);
      error.pokazany = true;
      throw error;
    }
    return data;
  };

  document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("info-zamknij").addEventListener("click", () => {
      document.getElementById("info").hidden = true;
    });
  });
})();
