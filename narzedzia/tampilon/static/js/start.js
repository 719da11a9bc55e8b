// Start of the page: the version in the header, then each part of the interface.
(function () {
  "use strict";
  document.addEventListener("DOMContentLoaded", async () => {
    try {
      const health = await KM.api("GET", "/api/health");
      document.getElementById("wersja").textContent = "wersja " + health.version;
      document.body.dataset.gotowe = "1";
    } catch (e) {
      // KM.api has already told the user.
    }
  });
})();
