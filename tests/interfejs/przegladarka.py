#!/usr/bin/python3
"""The interface in headless Chromium driven through chromedriver, against the real program.

Usage: przegladarka.py SCENARIUSZ ADRES FOLDER_ZRZUTOW FOLDER_ROBOCZY

Each scenario is one function below; it raises AssertionError with a message on a fault.
Exit status 0 when the scenario passed. The interface tests of the C++ suite start the
program and call this script, one scenario per test.
"""
import os
import re
import subprocess
import sys

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

TU = os.path.dirname(os.path.abspath(__file__))
AXE = os.path.join(TU, "node_modules", "axe-core", "axe.min.js")
CZEKAJ = 30  # seconds before a wait gives up: a limit for a broken build, never a measurement

# Names as users give them: Polish letters, typographic quotes, an em dash, "&", an emoji,
# and a leading dot.
NAZWY = ["Łódź „cennik” — wersja 2 & 🎉.pdf", ".ukryty plik.txt", "Zażółć gęślą jaźń.txt"]
DATA_PL = re.compile(r"^\d{1,2} (sty|lut|mar|kwi|maj|cze|lip|sie|wrz|paź|lis|gru) \d{4}, \d{2}:\d{2}$")


class Strona:
    def __init__(self, adres, zrzuty, robocze):
        self.adres = adres.rstrip("/")
        self.zrzuty = zrzuty
        self.robocze = robocze
        opcje = webdriver.ChromeOptions()
        opcje.binary_location = "/usr/bin/chromium"
        for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--lang=pl-PL", "--user-data-dir=" + os.path.join(robocze, "profil"), "--window-size=1366,768"]:
            opcje.add_argument(a)
        self.d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opcje)
        self.rozmiar(1366, 768)

    def zamknij(self):
        self.d.quit()

    # ---- basics -------------------------------------------------------------------------

    def js(self, skrypt, *args):
        return self.d.execute_script(skrypt, *args)

    def czekaj(self, warunek, opis):
        try:
            return WebDriverWait(self.d, CZEKAJ, poll_frequency=0.05).until(lambda d: warunek())
        except TimeoutException:
            raise AssertionError("nie doczekano się: " + opis)

    def otworz(self, ekran="pliki"):
        self.d.get(self.adres + "/#" + ekran)
        self.czekaj(lambda: self.js("return document.body.dataset.gotowe === '1'"), "gotowej strony")

    def api(self, metoda, sciezka, cialo=None):
        return self.d.execute_async_script("""
            const [metoda, sciezka, cialo, gotowe] = arguments;
            const init = { method: metoda, headers: {} };
            if (cialo !== null) { init.headers["Content-Type"] = "application/json"; init.body = JSON.stringify(cialo); }
            fetch(sciezka, init).then(async (r) => gotowe({ status: r.status, dane: await r.json().catch(() => null) }),
                                      (e) => gotowe({ status: 0, dane: String(e) }));""", metoda, sciezka, cialo)

    def wgraj_przez_api(self, nazwy):
        """Uploads small files by the page's own fetch, as another client would."""
        return self.d.execute_async_script("""
            const [nazwy, gotowe] = arguments;
            Promise.all(nazwy.map((n) => { const f = new FormData(); f.append("plik", new Blob(["x"]), n);
              return fetch("/api/pliki", { method: "POST", body: f }).then((r) => r.status); })).then(gotowe);""", nazwy)

    def rozmiar(self, szer, wys, skala=1):
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": szer, "height": wys, "deviceScaleFactor": skala, "mobile": False})

    def teksty(self, css):
        return self.js("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", css)

    def aktywny(self):
        return self.js("""const a = document.activeElement;
            if (!a || a === document.body) return "BODY";
            return a.getAttribute('aria-label') || (a.labels && a.labels.length ? a.labels[0].textContent : '')
                || a.textContent.trim() || a.id || a.tagName""")

    def klawisz(self, *klawisze):
            ActionChains(self.d).send_keys(*klawisze).perform()

    def plik(self, nazwa, bajty=16):
        sciezka = os.path.join(self.robocze, nazwa)
        with open(sciezka, "wb") as f:
            f.write(os.urandom(bajty))
        return sciezka

    def wybierz_pliki(self, sciezki):
        self.d.find_element(By.ID, "pliki-wybor").send_keys("\n".join(sciezki))

    def liczba_wgranych(self):
        return self.api("GET", "/api/pliki?limit=1")["dane"]["razem"]

    def komunikat(self, fragment):
        self.czekaj(lambda: any(fragment in t for t in self.teksty("#komunikaty .komunikat")), "komunikatu „%s”" % fragment)

    # ---- accessibility ------------------------------------------------------------------

    def naruszenia_axe(self):
        """axe-core's violations on the page as it is now (transitions included), one line each."""
        if not self.js("return !!window.axe"):
            with open(AXE, encoding="utf-8") as f:
                self.js(f.read())
        # The experimental rules too (label-content-name-mismatch among them).
        wynik = self.d.execute_async_script("""
            const eksperymentalne = axe.getRules(['experimental']).map((r) => r.ruleId);
            axe.run(document, { resultTypes: ['violations'],
                                rules: Object.fromEntries(eksperymentalne.map((id) => [id, { enabled: true }])) })
               .then((r) => arguments[0](r.violations))""")
        return ["%s: %s (%s)" % (v["id"], v["help"], "; ".join(n["target"][0] if isinstance(n["target"][0], str)
                else str(n["target"]) for n in v["nodes"][:3])) for v in wynik]

    def axe(self, opis):
        bledy = self.naruszenia_axe()
        assert not bledy, "axe na %s: %s" % (opis, " | ".join(bledy))

    def sprawdz_wyglad(self, opis, plik):
        """Screenshots at 1366×768 and 360×740; at 360 px and at 200% zoom nothing scrolls
        sideways; every visible control's border or background stands out 3:1."""
        for szer, wys, skala, zrzut in [(1366, 768, 1, True), (360, 740, 1, True), (683, 384, 2, False)]:
            self.rozmiar(szer, wys, skala)
            szerokosc = self.js("return document.documentElement.scrollWidth")
            assert szerokosc <= szer, "%s przy %d px (skala %d): strona ma %d px szerokości" % (opis, szer, skala, szerokosc)
            if zrzut:
                os.makedirs(self.zrzuty, exist_ok=True)
                sciezka = os.path.join(self.zrzuty, "%s-%dx%d.png" % (plik, szer, wys))
                self.d.save_screenshot(sciezka)
                # A palette of 64 colours keeps the kept pictures small.
                subprocess.run(["convert", sciezka, "+dither", "-colors", "64", "PNG8:" + sciezka], check=False)
        self.rozmiar(1366, 768)
        slabe = self.js("""
            function rgb(s) { const m = s.match(/[\\d.]+/g); return m ? m.map(Number) : [0, 0, 0, 0]; }
            function lum(c) { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
              return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); }
            function kontrast(a, b) { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); }
            function tlo(e) { for (let n = e.parentElement; n; n = n.parentElement) {
              const c = rgb(getComputedStyle(n).backgroundColor); if (c.length < 4 || c[3] > 0) return c; } return [255, 255, 255]; }
            const zle = [];
            const dialog = document.querySelector('dialog[open]');
            for (const e of (dialog || document).querySelectorAll('button, input[type=text]')) {
              if (!e.offsetParent) continue;
              const s = getComputedStyle(e), pod = tlo(e);
              const ramka = parseFloat(s.borderTopWidth) > 0 ? kontrast(rgb(s.borderTopColor), pod) : 0;
              const wypelnienie = kontrast(rgb(s.backgroundColor), pod);
              if (Math.max(ramka, wypelnienie) < 3) zle.push((e.getAttribute('aria-label') || e.textContent || e.id) + ': ' + ramka.toFixed(2));
            }
            return zle;""")
        assert not slabe, "%s: kontrolki słabo widoczne: %s" % (opis, slabe)
        self.axe(opis)

    def przejdz_tabem(self, opis, oczekiwane):
        """Tabs from the page's top through the whole page; every control of `oczekiwane` is
        reached in that order, and each shows a visible focus outline."""
        # The next Tab starts from the top of the page, as after loading it.
        self.js("""const t = document.createElement('span'); t.tabIndex = -1; document.body.prepend(t);
                   t.focus(); t.remove(); window.scrollTo(0, 0)""")
        odwiedzone = []
        for _ in range(80):
            self.klawisz(Keys.TAB)
            nazwa = self.aktywny()
            if odwiedzone and nazwa in (odwiedzone[0], "BODY"):  # round the page once
                break
            obrys = self.js("""const s = getComputedStyle(document.activeElement);
                return s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2""")
            assert obrys, "%s: fokus na „%s” nie jest widoczny" % (opis, nazwa)
            odwiedzone.append(nazwa)
        i = 0
        for n in odwiedzone:
            if i < len(oczekiwane) and n == oczekiwane[i]:
                i += 1
        assert i == len(oczekiwane), "%s: klawiszem Tab nie dojść po kolei do %s; kolejność: %s" % (
            opis, oczekiwane[i:], odwiedzone)

    def tab_do(self, nazwa, wstecz=False):
        for _ in range(80):
            if self.aktywny() == nazwa:
                return
            self.klawisz((Keys.SHIFT + Keys.TAB) if wstecz else Keys.TAB)
        raise AssertionError("klawiszem Tab nie dojść do „%s”" % nazwa)


# ---- scenarios ------------------------------------------------------------------------------

def wgrywanie(s):
    """Names as given, Polish dates, labels naming each file, one upload per double click."""
    s.otworz()
    s.wybierz_pliki([s.plik(n) for n in NAZWY])
    assert s.teksty("#pliki-wybrane .nazwa-pliku") == NAZWY, s.teksty("#pliki-wybrane .nazwa-pliku")
    wgraj = s.d.find_element(By.ID, "pliki-wgraj")
    ActionChains(s.d).double_click(wgraj).perform()
    s.czekaj(lambda: len(s.teksty("#pliki-lista tbody td.nazwa-pliku")) == 3, "trzech wgranych plików")
    # The message names the files as given, not by their stored safe names.
    s.komunikat("Wgrano: " + ", ".join("„%s”" % n for n in NAZWY) + ".")
    s.czekaj(lambda: s.js("return document.querySelectorAll('#pliki-postep li').length === 0"), "końca wgrywania")
    assert s.liczba_wgranych() == 3, "podwójne kliknięcie wgrało pliki dwa razy: %d" % s.liczba_wgranych()
    assert sorted(s.teksty("#pliki-lista tbody td.nazwa-pliku")) == sorted(NAZWY), s.teksty("#pliki-lista tbody td.nazwa-pliku")
    for data in s.teksty("#pliki-lista tbody time"):
        assert DATA_PL.match(data), "data nie po polsku: " + data
    etykiety = s.js("return [...document.querySelectorAll('#pliki-lista tbody [aria-label]')].map((e) => e.getAttribute('aria-label'))")
    for n in NAZWY:
        assert "Zaznacz „%s” do zestawienia" % n in etykiety and "Usuń „%s”" % n in etykiety, etykiety
    assert s.d.find_element(By.ID, "pliki-wgraj").get_attribute("aria-disabled") == "true"

    # A file dropped on the zone is chosen like one from the button.
    s.js("""const dt = new DataTransfer(); dt.items.add(new File(["x"], "upuszczony — „plik”.txt"));
            document.getElementById("pliki-strefa").dispatchEvent(
              new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));""")
    assert s.teksty("#pliki-wybrane .nazwa-pliku") == ["upuszczony — „plik”.txt"], s.teksty("#pliki-wybrane .nazwa-pliku")
    s.d.find_element(By.ID, "pliki-wgraj").click()
    s.czekaj(lambda: "upuszczony — „plik”.txt" in s.teksty("#pliki-lista tbody td.nazwa-pliku"), "upuszczonego pliku")


def postep_i_anulowanie(s):
    """A slow upload shows its progress and speed, keeps "Wgraj" disabled, and stops for good
    when cancelled."""
    s.otworz()
    s.wgraj_przez_api(["pierwszy.txt"])
    duzy = s.plik("Duży plik — próba.bin", 8 * 1024 * 1024)
    # The browser sends 512 KB/s, so that the upload lasts long enough to be seen and cancelled.
    s.d.set_network_conditions(offline=False, latency=0, download_throughput=-1, upload_throughput=512 * 1024)
    s.wybierz_pliki([duzy])
    s.d.find_element(By.ID, "pliki-wgraj").click()
    s.czekaj(lambda: s.js("const p = document.querySelector('#pliki-postep progress'); return !!p && p.value > 0"),
             "postępu wgrywania")
    s.czekaj(lambda: "/s" in s.teksty("#pliki-postep .postep-opis")[0], "prędkości wgrywania")
    assert re.match(r"^\d+% · [\d,]+ (B|KB|MB)/s$", s.teksty("#pliki-postep .postep-opis")[0]), s.teksty("#pliki-postep .postep-opis")
    assert s.d.find_element(By.ID, "pliki-wgraj").get_attribute("aria-disabled") == "true"
    s.d.find_element(By.ID, "pliki-wgraj").click()  # a second click sends nothing
    assert len(s.teksty("#pliki-postep li")) == 1
    s.d.find_element(By.CSS_SELECTOR, '[aria-label="Anuluj wgrywanie „Duży plik — próba.bin”"]').click()
    s.komunikat("Przerwano wgrywanie „Duży plik — próba.bin”.")
    s.czekaj(lambda: not s.teksty("#pliki-postep li"), "zniknięcia paska postępu")
    s.d.delete_network_conditions()
    assert s.teksty("#pliki-lista tbody td.nazwa-pliku") == ["pierwszy.txt"], s.teksty("#pliki-lista tbody td.nazwa-pliku")
    assert s.liczba_wgranych() == 1


def usuwanie(s):
    """Delete asks first, naming the file; Escape keeps it; after a delete the focus stays
    in place."""
    s.otworz()
    s.wgraj_przez_api(["a.txt"])
    s.wgraj_przez_api(["b.txt"])
    s.wgraj_przez_api(["c.txt"])
    s.d.refresh()
    s.czekaj(lambda: len(s.teksty("#pliki-lista tbody tr")) == 3, "trzech plików")
    srodkowy = s.teksty("#pliki-lista tbody td.nazwa-pliku")[1]
    przycisk = s.d.find_element(By.CSS_SELECTOR, '[aria-label="Usuń „%s”"]' % srodkowy)
    przycisk.click()
    assert s.js("return document.getElementById('pytanie').open")
    assert "„%s”" % srodkowy in s.d.find_element(By.ID, "pytanie-tekst").text
    assert s.aktywny() == "Anuluj"
    s.klawisz(Keys.ESCAPE)
    s.czekaj(lambda: not s.js("return document.getElementById('pytanie').open"), "zamknięcia pytania")
    assert s.aktywny() == "Usuń „%s”" % srodkowy, s.aktywny()
    assert s.liczba_wgranych() == 3
    przycisk.click()
    s.d.find_element(By.ID, "pytanie-tak").click()
    s.komunikat("Usunięto „%s”." % srodkowy)
    s.czekaj(lambda: len(s.teksty("#pliki-lista tbody tr")) == 2, "usunięcia wiersza")
    assert srodkowy not in s.teksty("#pliki-lista tbody td.nazwa-pliku")
    nastepny = s.teksty("#pliki-lista tbody td.nazwa-pliku")[1]
    s.czekaj(lambda: s.aktywny() == "Usuń „%s”" % nastepny, "fokusu na następnym wierszu (jest: %s)" % s.aktywny())
    assert s.liczba_wgranych() == 2

    # A question asked again before the closing of the one before has told its end (keys
    # pressed quickly): the first answers "no", the second stays shown and answers alone.
    odpowiedzi = s.d.execute_async_script("""
        const gotowe = arguments[0], odp = [];
        KM.zapytaj('A', 'a', 'Tak A').then((t) => odp.push('A:' + t));
        document.getElementById('pytanie').close();
        KM.zapytaj('B', 'b', 'Tak B').then((t) => { odp.push('B:' + t); gotowe(odp); });
        setTimeout(() => { const d = document.getElementById('pytanie');
          odp.push(d.open && !d.hidden ? 'widać' : 'nie widać'); document.getElementById('pytanie-tak').click(); }, 100);""")
    assert odpowiedzi == ["A:false", "widać", "B:true"], odpowiedzi


def zestawienie(s):
    """Many files: one short message for their upload, "Zaznacz wszystkie" ticks every page's
    files, and the summary and its message name the files as given."""
    s.otworz()
    nazwy = ["Plik %02d — „próba” 🎉.txt" % i for i in range(25)]
    s.wybierz_pliki([s.plik(n) for n in nazwy])
    s.d.find_element(By.ID, "pliki-wgraj").click()
    s.komunikat("Wgrano 25 plików.")
    assert not any("Plik 00" in t for t in s.teksty("#komunikaty .komunikat")), s.teksty("#komunikaty .komunikat")
    s.wgraj_przez_api([".ukryty.txt", "Ostatni — „nowy”.txt"])
    s.d.refresh()
    s.czekaj(lambda: s.teksty("#pliki .licznik") == ["1–20 z 27"], "licznika 1–20 z 27")
    s.d.find_element(By.CSS_SELECTOR, "label[for=pliki-wszystkie]").click()
    s.czekaj(lambda: s.teksty("#pliki-zaznaczone") == ["Zaznaczono 27 plików."], "zaznaczenia wszystkich")
    assert all(s.js("return [...document.querySelectorAll('#pliki-lista tbody input[type=checkbox]')].map((e) => e.checked)"))
    s.d.find_element(By.ID, "pliki-zestawienie").click()
    s.komunikat("Utworzono zestawienie")
    wynik = s.api("GET", "/api/wyniki")["dane"]["wyniki"][0]["nazwa"]
    tresc = s.d.execute_async_script(
        "fetch(arguments[0]).then((r) => r.text()).then(arguments[1])", "/api/wyniki/" + wynik)
    for n in nazwy + [".ukryty.txt", "Ostatni — „nowy”.txt"]:
        assert ". %s — " % n in tresc, (n, tresc)
    assert "Plików: 27;" in tresc, tresc
    # Unticking it clears every page's choice.
    s.d.find_element(By.CSS_SELECTOR, "label[for=pliki-wszystkie]").click()
    s.czekaj(lambda: s.teksty("#pliki-zaznaczone") == [""], "odznaczenia wszystkich")
    assert not any(s.js("return [...document.querySelectorAll('#pliki-lista tbody input[type=checkbox]')].map((e) => e.checked)"))


def stronicowanie(s):
    """More files than a page: "1–20 z 23", the next page, and back."""
    s.otworz()
    assert all(st == 200 for st in s.wgraj_przez_api(["plik %02d.txt" % i for i in range(23)]))
    s.d.refresh()
    s.czekaj(lambda: s.teksty("#pliki .licznik") == ["1–20 z 23"], "licznika 1–20 z 23")
    assert len(s.teksty("#pliki-lista tbody tr")) == 20
    s.d.find_element(By.XPATH, "//section[@id='pliki']//button[.='Następne']").click()
    s.czekaj(lambda: s.teksty("#pliki .licznik") == ["21–23 z 23"], "drugiej strony")
    assert len(s.teksty("#pliki-lista tbody tr")) == 3
    odp = s.api("GET", "/api/pliki?limit=5&offset=20")
    assert odp["dane"]["razem"] == 23 and len(odp["dane"]["pliki"]) == 3, odp


def ustawienia(s):
    """Days are validated and explained; a good value and the network switch are saved."""
    s.otworz("ustawienia")
    pole = s.d.find_element(By.ID, "ustawienia-dni")
    assert pole.get_attribute("value") == "30"
    for zle in ["abc", "0", "2,5", "4000"]:
        pole.clear()
        pole.send_keys(zle)
        s.d.find_element(By.XPATH, "//button[.='Zapisz ustawienia']").click()
        assert pole.get_attribute("aria-invalid") == "true", zle
        assert s.d.find_element(By.ID, "ustawienia-dni-blad").is_displayed(), zle
        assert s.aktywny() == "Usuwaj nieużywane pliki po tylu dniach", s.aktywny()
    assert s.api("GET", "/api/ustawienia")["dane"]["dni_przechowywania"] == 30
    odp = s.api("POST", "/api/ustawienia", {"dni_przechowywania": 2.5})
    assert odp["status"] == 422 and "od 1 do 3650" in odp["dane"]["detail"], odp
    pole.clear()
    pole.send_keys("7")
    s.d.find_element(By.CSS_SELECTOR, "label[for=ustawienia-lan]").click()
    s.d.find_element(By.XPATH, "//button[.='Zapisz ustawienia']").click()
    s.komunikat("Zapisano ustawienia.")
    stan = s.api("GET", "/api/ustawienia")["dane"]
    assert stan["dni_przechowywania"] == 7 and stan["lan_full_access"] is True, stan
    s.otworz("ustawienia")
    assert s.d.find_element(By.ID, "ustawienia-dni").get_attribute("value") == "7"
    assert s.d.find_element(By.ID, "ustawienia-lan").is_selected()
    assert "niż 7 dni" in s.js("return document.getElementById('pliki-sprzatanie').textContent")


def dostep_z_sieci(s):
    """The network panel on this computer: switching on shows the addresses with the key, each
    with a copy button, and "Nowy klucz" replaces the key in them. The addresses before and
    after go to the work folder, for the test to try from another machine."""
    s.otworz("ustawienia")
    s.czekaj(lambda: s.d.find_element(By.ID, "ustawienia-siec").is_displayed(), "panelu dostępu z sieci")
    stan = s.d.find_element(By.ID, "ustawienia-siec-stan").text
    assert "tylko na tym komputerze" in stan, stan
    assert not s.d.find_element(By.ID, "ustawienia-siec-adresy").is_displayed()
    s.d.find_element(By.CSS_SELECTOR, "label[for=ustawienia-lan]").click()
    s.d.find_element(By.XPATH, "//button[.='Zapisz ustawienia']").click()
    s.komunikat("Zapisano ustawienia.")
    assert "po ponownym uruchomieniu" in s.d.find_element(By.ID, "ustawienia-lan-opis").text

    def adresy():
        return [e.get_attribute("value") for e in s.d.find_elements(By.CSS_SELECTOR, "#ustawienia-siec-adresy input")]

    s.czekaj(lambda: len(adresy()) > 0, "adresów z kluczem")
    # Not listening yet: the page says so instead of "only on this computer" beside the addresses.
    stan = s.d.find_element(By.ID, "ustawienia-siec-stan").text
    assert "zacznie działać dopiero po ponownym uruchomieniu" in stan and "jeszcze nie działają" in stan, stan
    stare = adresy()
    assert all(re.match(r"^http://[0-9.]+:\d+/\?klucz=[0-9a-f]{32}$", a) for a in stare), stare
    s.d.find_element(By.ID, "ustawienia-kopiuj-0").click()
    s.komunikat("Skopiowano adres.")
    s.sprawdz_wyglad("Dostęp z sieci", "dostep-z-sieci")

    s.d.find_element(By.ID, "ustawienia-nowy-klucz").click()
    s.czekaj(lambda: s.d.find_element(By.ID, "pytanie").is_displayed(), "pytania o nowy klucz")
    s.d.find_element(By.ID, "pytanie-tak").click()
    s.komunikat("Utworzono nowy klucz.")
    s.czekaj(lambda: adresy() and adresy() != stare, "adresów z nowym kluczem")
    nowe = adresy()
    assert len(nowe) == len(stare) and all(a.split("?")[0] == b.split("?")[0] for a, b in zip(stare, nowe)), (stare, nowe)
    with open(os.path.join(s.robocze, "adresy.txt"), "w", encoding="utf-8") as f:
        f.write(stare[0] + "\n" + nowe[0] + "\n")


def ponowne_uruchomienie(s):
    """The network switch applied in place: after the change the panel says that the program
    must start again and offers it; "Uruchom ponownie teraz" brings the same page back from a
    server that listens as the switch says, the data kept. Switched on, the test tries the
    program from the other machine of its network ("w-sieci.txt" gives it the address,
    "sprawdzono.txt" says it is done); switched off, the test finds it unreachable there."""
    s.otworz()
    s.wgraj_przez_api(["Sprzed ponownego uruchomienia.txt"])
    s.otworz("ustawienia")
    s.czekaj(lambda: s.d.find_element(By.ID, "ustawienia-siec").is_displayed(), "panelu dostępu z sieci")
    przycisk = s.d.find_element(By.ID, "ustawienia-uruchom-ponownie")
    assert not przycisk.is_displayed(), "„Uruchom ponownie teraz” bez zmiany"

    def stan():
        return s.d.find_element(By.ID, "ustawienia-siec-stan").text

    def adresy():
        return [e.get_attribute("value") for e in s.d.find_elements(By.CSS_SELECTOR, "#ustawienia-siec-adresy input")]

    for wlacz, przed, po in [(True, "zacznie działać dopiero po ponownym uruchomieniu", "nasłuchuje teraz w sieci"),
                             (False, "przestanie działać dopiero po ponownym uruchomieniu", "tylko na tym komputerze")]:
        s.d.find_element(By.CSS_SELECTOR, "label[for=ustawienia-lan]").click()
        s.d.find_element(By.XPATH, "//button[.='Zapisz ustawienia']").click()
        s.komunikat("Zapisano ustawienia.")
        s.czekaj(lambda: s.d.find_element(By.ID, "ustawienia-uruchom-ponownie").is_displayed(),
                 "przycisku „Uruchom ponownie teraz”")
        assert przed in stan(), stan()
        assert "uruchomi się ponownie" in s.d.find_element(By.ID, "ustawienia-uruchom-opis").text
        if wlacz:
            s.sprawdz_wyglad("Dostęp z sieci do ponownego uruchomienia", "ponowne-uruchomienie")
        s.js("document.body.dataset.przed = '1'")  # gone once the page has loaded again
        s.d.find_element(By.ID, "ustawienia-uruchom-ponownie").click()
        s.czekaj(lambda: s.js("return document.body.dataset.przed !== '1' && document.body.dataset.gotowe === '1'"),
                 "strony wczytanej ponownie")
        s.czekaj(lambda: po in stan(), "stanu „%s”" % po)
        assert not s.d.find_element(By.ID, "ustawienia-uruchom-ponownie").is_displayed()
        assert s.d.find_element(By.ID, "ustawienia-lan").is_selected() == wlacz
        assert bool(adresy()) == wlacz, adresy()
        assert s.liczba_wgranych() == 1
        if wlacz:
            # Whole or not at all: the test reads the file as soon as it exists.
            with open(os.path.join(s.robocze, "w-sieci.tmp"), "w", encoding="utf-8") as f:
                f.write(adresy()[0] + "\n")
            os.rename(os.path.join(s.robocze, "w-sieci.tmp"), os.path.join(s.robocze, "w-sieci.txt"))
            sprawdzono = os.path.join(s.robocze, "sprawdzono.txt")
            s.czekaj(lambda: os.path.exists(sprawdzono), "sprawdzenia z innego komputera")
            with open(sprawdzono, encoding="utf-8") as f:
                wynik = f.read().strip()
            assert wynik == "303", "inny komputer: " + wynik


def pomoc(s):
    """F1 and the navigation open the help: where the files are (this program's folder), the
    clean-ups, backups and restoring, access from the network, the error mark, the contact."""
    s.otworz()
    s.klawisz(Keys.F1)
    s.czekaj(lambda: s.js("return !document.getElementById('pomoc').hidden"), "ekranu Pomoc po F1")
    assert s.aktywny() == "Pomoc", s.aktywny()
    assert s.d.title == "Pomoc — Tampilon", s.d.title
    o = s.api("GET", "/api/o-programie")["dane"]
    s.czekaj(lambda: s.d.find_element(By.ID, "pomoc-dane").text == o["dane"], "folderu danych w pomocy")
    tekst = s.d.find_element(By.ID, "pomoc").text
    for fragment in ["Gdzie są pliki", "Porządki", "Kopie zapasowe i przywracanie", "Dostęp z innego komputera",
                     "Znak błędu", o["log"], o["kontakt"]]:
        assert fragment in tekst, (fragment, tekst)
    s.sprawdz_wyglad("Pomoc", "pomoc")
    s.przejdz_tabem("Pomoc", ["Kopie zapasowe", "Pomoc", "O programie", o["kontakt"]])


def przywracanie(s):
    """Yesterday's data back: "Przywróć" on a backup asks with its date, sets the current
    database aside (kept beside it and as a backup of its own), shows the restored data at
    once, and "Cofnij przywracanie" brings the data from before the restore back."""
    import glob
    s.otworz("kopie")
    s.wgraj_przez_api(["Cennik — „stary”.pdf"])
    kopia = s.api("POST", "/api/kopie")["dane"]["kopia"]
    # The wrong change after the backup: the old file deleted, a new one uploaded.
    stary = s.api("GET", "/api/pliki")["dane"]["pliki"][0]["file_id"]
    s.api("DELETE", "/api/pliki/" + stary)
    s.wgraj_przez_api(["Ulotka — „nowa”.pdf"])
    s.d.refresh()
    s.czekaj(lambda: kopia["nazwa"] in s.teksty("#kopie-lista tbody td.nazwa-pliku"), "kopii na liście")
    s.d.find_element(By.CSS_SELECTOR, '[aria-label="Przywróć kopię „%s”"]' % kopia["nazwa"]).click()
    s.czekaj(lambda: s.js("return document.getElementById('pytanie').open"), "pytania o przywrócenie")
    wiersz_daty = s.js("""return [...document.querySelectorAll('#kopie-lista tbody tr')]
        .find((r) => r.textContent.includes(arguments[0])).querySelector('time').textContent""", kopia["nazwa"])
    assert wiersz_daty in s.d.find_element(By.ID, "pytanie-tekst").text, s.d.find_element(By.ID, "pytanie-tekst").text
    s.sprawdz_wyglad("Pytanie o przywrócenie", "kopie-przywroc-pytanie")
    s.d.find_element(By.ID, "pytanie-tak").click()
    s.komunikat("Przywrócono kopię zapasową z " + wiersz_daty)
    # The restored data at once, without a reload.
    # The deleted file's row is back; the file uploaded since stays on the list (nothing is lost).
    s.czekaj(lambda: "Cennik — „stary”.pdf" in s.teksty("#pliki-lista tbody td.nazwa-pliku"), "przywróconych plików")
    s.komunikat("dopisano ponownie do listy: 1.")
    dane = s.api("GET", "/api/o-programie")["dane"]["dane"]
    odlozone = glob.glob(os.path.join(dane, "tampilon.sqlite.przed-przywroceniem-*"))
    assert len([o for o in odlozone if not o.endswith(("-wal", "-shm"))]) == 1, odlozone
    tekst = s.teksty("#komunikaty .komunikat.ok")[0]
    assert os.path.basename(sorted(odlozone)[0]) in tekst, tekst
    s.sprawdz_wyglad("Przywrócono kopię", "kopie-przywrocono")
    # And back.
    s.d.find_element(By.XPATH, "//div[contains(@class,'komunikat')]//button[.='Cofnij przywracanie']").click()
    s.czekaj(lambda: s.js("return document.getElementById('pytanie').open"), "pytania o cofnięcie")
    s.d.find_element(By.ID, "pytanie-tak").click()
    s.komunikat("Cofnięto przywracanie.")
    s.czekaj(lambda: s.teksty("#pliki-lista tbody td.nazwa-pliku") == ["Ulotka — „nowa”.pdf"], "plików sprzed przywracania")
    odlozone = [o for o in glob.glob(os.path.join(dane, "tampilon.sqlite.przed-przywroceniem-*"))
                if not o.endswith(("-wal", "-shm"))]
    assert len(odlozone) == 2, odlozone
    assert s.api("GET", "/api/naprawa-bazy")["dane"] in ({}, None), "komunikat o naprawie po przywróceniu ręcznym"


def raport(s):
    """The support report from the help screen and from an error mark: a ZIP downloaded by the
    browser with the version, the system, the settings, the log's end and the data files'
    names and sizes; the access key is nowhere in it, not even where the log had it."""
    import glob
    import zipfile
    s.otworz("pomoc")
    s.api("POST", "/api/ustawienia", {"lan_full_access": True})  # the key is made
    o = s.api("GET", "/api/o-programie")["dane"]
    with open(os.path.join(o["dane"], "klucz_dostepu"), encoding="utf-8") as f:
        klucz = f.read().strip()
    assert re.match(r"^[0-9a-f]{32}$", klucz), klucz
    # A log line holding the key, as a pasted address would leave it.
    with open(o["log"], "a", encoding="utf-8") as f:
        f.write("GET /?klucz=%s\n" % klucz)
    s.wgraj_przez_api(["Łódź „cennik” — wersja 2 & 🎉.pdf"])
    pobrane = os.path.join(s.robocze, "pobrane")
    os.makedirs(pobrane)
    s.d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": pobrane})

    def pobierz_raport(kliknij, opis):
        for stary in glob.glob(os.path.join(pobrane, "*")):
            os.remove(stary)
        kliknij()
        s.czekaj(lambda: glob.glob(os.path.join(pobrane, "tampilon-raport-*.zip")), "raportu (%s)" % opis)
        plik = glob.glob(os.path.join(pobrane, "tampilon-raport-*.zip"))[0]
        with open(plik, "rb") as f:
            surowy = f.read()
        with zipfile.ZipFile(plik) as z:
            tresci = {n: z.read(n).decode("utf-8") for n in z.namelist()}
        assert sorted(tresci) == ["informacje.json", "log.txt", "pliki-danych.txt"], sorted(tresci)
        assert klucz.encode() not in surowy and not any(klucz in t for t in tresci.values()), "klucz w raporcie (%s)" % opis
        return tresci

    tresci = pobierz_raport(lambda: s.d.find_element(By.ID, "pomoc-zapisz-raport").click(), "z pomocy")
    import json
    info = json.loads(tresci["informacje.json"])
    assert info["program"] == "Tampilon" and info["wersja"] == "1.1.0" and info["system"].startswith("linux"), info
    assert info["ustawienia"]["lan_full_access"] is True and "klucz" not in json.dumps(info["ustawienia"]), info
    assert "GET /?klucz=[klucz dostępu usunięty]\n" in tresci["log.txt"], tresci["log.txt"][-2000:]
    wpisy = dict(l.split("\t") for l in tresci["pliki-danych.txt"].splitlines())
    assert any(n.startswith("uploads/") and "Łódź" in n and r == "1" for n, r in wpisy.items()), wpisy
    assert wpisy.get("klucz_dostepu") == "32" and "tampilon.sqlite" in wpisy, wpisy  # names and sizes only

    # Next to an error mark.
    s.js("KM.komunikat('Coś poszło nie tak.\\n\\nJeśli to się powtarza, napisz do nas i podaj znak błędu: 1234abcd')")
    pobierz_raport(lambda: s.d.find_element(
        By.XPATH, "//div[contains(@class,'blad')]//button[.='Zapisz raport dla pomocy technicznej']").click(),
        "przy znaku błędu")
    s.sprawdz_wyglad("Pomoc z komunikatem o błędzie", "pomoc-raport")


# What another computer may not do, each refused with a Polish sentence naming why.
ODMOWY_Z_SIECI = [
    ("POST", "/api/zakoncz", None, "tylko na komputerze, na którym program działa"),
    ("POST", "/api/okno/pokaz", None, "tylko na komputerze, na którym program działa"),
    ("POST", "/api/ustawienia", {"lan_full_access": False}, "tylko na komputerze, na którym program działa"),
    ("POST", "/api/dostep-z-sieci/nowy-klucz", None, "tylko na komputerze, na którym program działa"),
    ("GET", "/api/raport-pomocy", None, "tylko na komputerze, na którym program działa"),
    ("POST", "/api/kopie/x.zip/przywroc", None, "tylko na komputerze, na którym program działa"),
    ("POST", "/api/uruchom-ponownie", None, "tylko na komputerze, na którym program działa"),
]


def z_innego_komputera(s):
    """Another computer of the shop's network, let in by the key: it sees only what it may do
    (no "Zakończ program", no network panel), and every refusal reads as a Polish sentence."""
    with open(os.path.join(s.robocze, "klucz.txt"), encoding="utf-8") as f:
        klucz = f.read().strip()
    s.d.get(s.adres + "/?klucz=" + klucz)
    s.otworz("ustawienia")
    assert not s.d.find_element(By.ID, "zakoncz").is_displayed(), "inny komputer widzi „Zakończ program”"
    assert not s.d.find_element(By.ID, "ustawienia-siec").is_displayed(), "inny komputer widzi panel dostępu z sieci"
    s.otworz("pomoc")
    s.czekaj(lambda: s.d.find_element(By.ID, "pomoc-dane").text, "folderu danych w pomocy")
    assert not s.d.find_element(By.ID, "pomoc-zapisz-raport").is_displayed(), "inny komputer widzi raport"
    for metoda, sciezka, cialo, fragment in ODMOWY_Z_SIECI:
        odp = s.api(metoda, sciezka, cialo)
        detail = (odp["dane"] or {}).get("detail", "")
        assert odp["status"] == 403 and fragment in detail, (sciezka, odp)
    # The page shows the server's sentence, not a general one with a status number.
    s.js("KM.api('POST', '/api/zakoncz').catch(() => {})")
    s.komunikat("tylko na komputerze, na którym program działa")
    assert not any("HTTP" in t for t in s.teksty("#komunikaty .komunikat")), s.teksty("#komunikaty .komunikat")
    # What it may do, it does: an upload, and the settings of this program without the switch.
    s.otworz()
    s.wybierz_pliki([s.plik("Z innego komputera — „plik”.txt")])
    s.d.find_element(By.ID, "pliki-wgraj").click()
    s.czekaj(lambda: "Z innego komputera — „plik”.txt" in s.teksty("#pliki-lista tbody td.nazwa-pliku"), "wgranego pliku")
    s.sprawdz_wyglad("Pliki z innego komputera", "z-innego-komputera")


def kopie(s):
    """A backup made from the screen is listed first with a Polish date and its size, and
    downloads as a ZIP archive in a browser."""
    s.otworz("kopie")
    przed = set(k["nazwa"] for k in s.api("GET", "/api/kopie")["dane"]["kopie"])
    s.d.find_element(By.ID, "kopie-zrob").click()
    s.komunikat("Zrobiono kopię")
    nowe = [k for k in s.api("GET", "/api/kopie")["dane"]["kopie"] if k["nazwa"] not in przed]
    assert len(nowe) == 1, nowe
    nazwa = nowe[0]["nazwa"]
    s.czekaj(lambda: nazwa in s.teksty("#kopie-lista tbody td.nazwa-pliku"), "nowej kopii na liście")
    wiersz = s.d.find_element(By.XPATH, "//table[@id='kopie-lista']//tr[td[.='%s']]" % nazwa)
    assert DATA_PL.match(wiersz.find_element(By.TAG_NAME, "time").text), wiersz.text
    assert re.search(r"\d+(,\d)? (B|KB|MB)", wiersz.text), wiersz.text
    link = wiersz.find_element(By.TAG_NAME, "a")
    assert link.get_attribute("aria-label") == "Zapisz kopię jako… „%s”" % nazwa
    naglowek = s.d.execute_async_script("""
        fetch(arguments[0]).then(async (r) => arguments[1]([r.status, r.headers.get('Content-Disposition'),
          new TextDecoder().decode((await r.arrayBuffer()).slice(0, 2))]));""", link.get_attribute("href"))
    assert naglowek[0] == 200 and nazwa in naglowek[1] and naglowek[2] == "PK", naglowek
    assert s.api("GET", "/api/kopie/..%2Ftampilon.sqlite")["status"] == 404


def odswiezanie(s):
    """A change made by another client shows when the page is seen again, without a reload."""
    s.otworz()
    assert s.teksty("#pliki-lista tbody td.nazwa-pliku") == []
    glowna = s.d.current_window_handle
    s.d.switch_to.new_window("tab")
    s.d.get(s.adres + "/api/health")
    s.wgraj_przez_api(["Z innego okna — „nowy”.txt"])
    s.d.close()
    s.d.switch_to.window(glowna)
    s.d.execute_cdp_cmd("Page.bringToFront", {})
    s.czekaj(lambda: s.teksty("#pliki-lista tbody td.nazwa-pliku") == ["Z innego okna — „nowy”.txt"],
             "odświeżenia listy po powrocie do strony")


def dostepnosc(s):
    """Every screen and both dialogs: axe without violations, screenshots, reflow at 360 px
    and at 200%, contrast of controls, and a keyboard-only walk through each."""
    s.otworz()
    s.wgraj_przez_api(["Łódź „cennik” — wersja 2 & 🎉.pdf", "ulotka.pdf"])
    s.d.refresh()
    s.czekaj(lambda: len(s.teksty("#pliki-lista tbody tr")) == 2, "plików")
    ids = [p["file_id"] for p in s.api("GET", "/api/pliki")["dane"]["pliki"]]
    s.api("POST", "/api/wyniki", {"pliki": ids})
    s.api("POST", "/api/kopie")
    s.d.refresh()
    s.czekaj(lambda: s.js("return document.body.dataset.gotowe === '1'"), "strony")
    s.czekaj(lambda: len(s.teksty("#pliki-lista tbody tr")) == 2, "plików")

    # Files: every control in order; then the delete question, by keyboard alone.
    s.sprawdz_wyglad("Pliki", "pliki")
    pierwszy = s.teksty("#pliki-lista tbody td.nazwa-pliku")[0]
    s.przejdz_tabem("Pliki", ["Przejdź do treści", "Pliki", "Wyniki", "Ustawienia", "Kopie zapasowe", "O programie",
                              "Zakończ program", "Wybierz pliki…", "Wgraj", "Zaznacz „%s” do zestawienia" % pierwszy,
                              "Usuń „%s”" % pierwszy, "Utwórz zestawienie zaznaczonych"])
    s.tab_do("Usuń „%s”" % pierwszy)
    s.klawisz(Keys.ENTER)
    s.czekaj(lambda: s.js("return document.getElementById('pytanie').open"), "pytania")
    s.sprawdz_wyglad("Pliki — pytanie o usunięcie", "pliki-pytanie")
    for oczekiwany in ["Anuluj", "Usuń plik", "Anuluj", "Usuń plik"]:  # Tab goes round inside
        assert s.aktywny() == oczekiwany, s.aktywny()
        s.klawisz(Keys.TAB)
    s.klawisz(Keys.ESCAPE)
    s.czekaj(lambda: s.aktywny() == "Usuń „%s”" % pierwszy, "powrotu fokusu")
    s.klawisz(Keys.ENTER)
    s.czekaj(lambda: s.js("return document.getElementById('pytanie').open"), "pytania")
    s.klawisz(Keys.TAB)
    s.klawisz(Keys.ENTER)
    s.czekaj(lambda: len(s.teksty("#pliki-lista tbody tr")) == 1, "usunięcia klawiaturą")
    zostal = s.teksty("#pliki-lista tbody td.nazwa-pliku")[0]
    s.czekaj(lambda: s.aktywny() == "Usuń „%s”" % zostal, "fokusu w miejscu usuniętego wiersza")

    # Results: reached by keyboard through the navigation.
    s.tab_do("Wyniki", wstecz=True)
    s.klawisz(Keys.ENTER)
    s.czekaj(lambda: s.aktywny() == "Wyniki" and s.js("return !document.getElementById('wyniki').hidden"), "ekranu Wyniki")
    wynik = s.teksty("#wyniki-lista tbody td.nazwa-pliku")[0]
    s.sprawdz_wyglad("Wyniki", "wyniki")
    s.przejdz_tabem("Wyniki", ["Pliki", "Wyniki", "Ustawienia", "Kopie zapasowe", "Pobierz „%s”" % wynik])

    # Settings: change the days and the switch with keys alone.
    s.d.get(s.adres + "/#ustawienia")
    s.czekaj(lambda: s.js("return document.body.dataset.gotowe === '1'"), "strony")
    s.sprawdz_wyglad("Ustawienia", "ustawienia")
    s.przejdz_tabem("Ustawienia", ["Kopie zapasowe", "O programie", "Usuwaj nieużywane pliki po tylu dniach",
                                   "Pozwól otwierać program z innych komputerów w sieci lokalnej", "Zapisz ustawienia"])
    s.tab_do("Usuwaj nieużywane pliki po tylu dniach")
    ActionChains(s.d).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).perform()
    s.klawisz("14", Keys.TAB, Keys.SPACE, Keys.TAB, Keys.ENTER)
    s.komunikat("Zapisano ustawienia.")
    stan = s.api("GET", "/api/ustawienia")["dane"]
    assert stan["dni_przechowywania"] == 14 and stan["lan_full_access"] is True, stan

    # Backups: a backup made by keyboard.
    s.d.get(s.adres + "/#kopie")
    s.czekaj(lambda: s.js("return document.body.dataset.gotowe === '1'"), "strony")
    s.sprawdz_wyglad("Kopie zapasowe", "kopie")
    kopia = s.teksty("#kopie-lista tbody td.nazwa-pliku")[0]
    s.przejdz_tabem("Kopie zapasowe", ["O programie", "Zrób kopię teraz", "Zapisz kopię jako… „%s”" % kopia])
    ile = len(s.teksty("#kopie-lista tbody tr"))
    s.tab_do("Zrób kopię teraz")
    s.klawisz(Keys.ENTER)
    s.czekaj(lambda: len(s.teksty("#kopie-lista tbody tr")) == ile + 1, "nowej kopii")

    # About: version, data folder, log and contact; Tab stays inside; Escape closes.
    s.tab_do("O programie", wstecz=True)
    s.klawisz(Keys.ENTER)
    s.czekaj(lambda: s.js("return document.getElementById('info').open"), "okienka O programie")
    tekst = s.d.find_element(By.ID, "info").text
    # One product name: the one the window's title, menu and About show.
    assert tekst.startswith("O programie\nTampilon 1.1.0\n"), tekst
    for fragment in ["Dane: ", "Log: ", "Pomoc i pytania: "]:
        assert fragment in tekst, tekst
    kontakt = s.d.find_element(By.CSS_SELECTOR, "#info-kontakt a").get_attribute("href")
    assert re.match(r"^mailto:[^@\s]+@[^@\s]+$", kontakt), kontakt
    s.sprawdz_wyglad("O programie", "o-programie")
    assert s.aktywny() == "Zamknij"
    adres = kontakt[len("mailto:"):]
    for oczekiwany in ["Zamknij", adres, "Zamknij"]:
        assert s.aktywny() == oczekiwany, s.aktywny()
        s.klawisz(Keys.TAB)
    s.klawisz(Keys.ESCAPE)
    s.czekaj(lambda: s.aktywny() == "O programie", "powrotu fokusu na „O programie”")

    # An error message that says "napisz do nas" says where; it stays and is dismissed by keyboard.
    s.js("document.getElementById('komunikaty').replaceChildren()")
    s.js("KM.komunikat('Coś poszło nie tak.\\n\\nJeśli to się powtarza, napisz do nas i podaj znak błędu: 1234abcd')")
    assert adres in s.teksty("#komunikaty .komunikat.blad")[0]
    s.sprawdz_wyglad("Komunikat o błędzie", "komunikat-bledu")
    # A success fades by itself; the error stays until it is dismissed.
    s.js("KM.komunikat('Zapisano coś.', 'ok')")
    s.czekaj(lambda: not s.teksty("#komunikaty .komunikat.ok"), "zniknięcia komunikatu o powodzeniu")
    assert len(s.teksty("#komunikaty .komunikat.blad")) == 1
    s.tab_do("Zamknij komunikat")
    s.klawisz(Keys.ENTER)
    s.czekaj(lambda: not s.teksty("#komunikaty .komunikat.blad"), "zamknięcia komunikatu")


# ---- axe-core in every state ----------------------------------------------------------------
# Each state: a name and how to reach it from the files screen of a program with two uploads,
# one result and one backup. axe runs in each as the user meets it, transitions included.

def _stan_ekran(nazwa):
    def przygotuj(s):
        s.otworz(nazwa)
    return przygotuj


def _stan_pytanie(s):
    s.otworz()
    s.d.find_elements(By.CSS_SELECTOR, "#pliki-lista button.usun")[0].click()
    s.czekaj(lambda: s.js("return document.getElementById('pytanie').open"), "pytania")


def _stan_o_programie(s):
    s.otworz()
    s.d.find_element(By.ID, "o-programie").click()
    s.czekaj(lambda: s.js("return document.getElementById('info').open"), "okienka O programie")


def _stan_wgrywanie(s):
    s.otworz()
    s.d.set_network_conditions(offline=False, latency=0, download_throughput=-1, upload_throughput=256 * 1024)
    s.wybierz_pliki([s.plik("Wgrywany — „duży”.bin", 8 * 1024 * 1024)])
    s.d.find_element(By.ID, "pliki-wgraj").click()
    s.czekaj(lambda: s.js("const p = document.querySelector('#pliki-postep progress'); return !!p && p.value > 0"),
             "postępu wgrywania")


def _stan_wybrane(s):
    s.otworz()
    s.wybierz_pliki([s.plik("Wybrany — „plik” 🎉.txt")])


def _stan_zaznaczone(s):
    s.otworz()
    s.d.find_element(By.CSS_SELECTOR, "label[for=pliki-wszystkie]").click()
    s.czekaj(lambda: s.teksty("#pliki-zaznaczone") != [""], "zaznaczenia wszystkich")


def _stan_blad(s):
    s.otworz()
    s.js("KM.komunikat('Coś poszło nie tak.\\n\\nJeśli to się powtarza, napisz do nas i podaj znak błędu: 1234abcd')")


def _stan_blad_pola(s):
    s.otworz("ustawienia")
    pole = s.d.find_element(By.ID, "ustawienia-dni")
    pole.clear()
    pole.send_keys("abc")
    s.d.find_element(By.XPATH, "//button[.='Zapisz ustawienia']").click()
    s.czekaj(lambda: s.d.find_element(By.ID, "ustawienia-dni-blad").is_displayed(), "błędu pola")


def _stan_sukces(s):
    s.otworz()
    s.js("KM.komunikat('Zapisano ustawienia.', 'ok')")


def _stan_znikajacy(s):
    """A success message halfway through its fading out."""
    s.otworz()
    # Its shown style is computed first, as after its seconds on the screen; then its
    # transitions are held halfway, for as long as axe takes.
    s.js("""const k = KM.komunikat('Zapisano ustawienia.', 'ok'); getComputedStyle(k).opacity; k.classList.add('znika');
            const przejscia = k.getAnimations({ subtree: true });
            if (!przejscia.length) throw new Error('komunikat znika bez przejścia');
            for (const a of przejscia) { a.pause(); a.currentTime = a.effect.getComputedTiming().duration / 2; }""")


def _stan_dostep_z_sieci(s):
    s.otworz("ustawienia")
    s.api("POST", "/api/ustawienia", {"lan_full_access": True})
    s.d.refresh()
    s.czekaj(lambda: s.d.find_elements(By.CSS_SELECTOR, "#ustawienia-siec-adresy input"), "adresów z kluczem")


def _stan_nowy_klucz(s):
    _stan_dostep_z_sieci(s)
    s.d.find_element(By.ID, "ustawienia-nowy-klucz").click()
    s.czekaj(lambda: s.js("return document.getElementById('pytanie').open"), "pytania o nowy klucz")


STANY_AXE = [
    ("Pliki", _stan_ekran("pliki")),
    ("Wyniki", _stan_ekran("wyniki")),
    ("Ustawienia", _stan_ekran("ustawienia")),
    ("Kopie zapasowe", _stan_ekran("kopie")),
    ("Pomoc", _stan_ekran("pomoc")),
    ("Pliki wybrane do wgrania", _stan_wybrane),
    ("Wgrywanie w toku", _stan_wgrywanie),
    ("Zaznaczone wszystkie", _stan_zaznaczone),
    ("Pytanie o usunięcie", _stan_pytanie),
    ("O programie", _stan_o_programie),
    ("Komunikat o błędzie", _stan_blad),
    ("Błąd pola w ustawieniach", _stan_blad_pola),
    ("Komunikat o powodzeniu", _stan_sukces),
    ("Komunikat w trakcie znikania", _stan_znikajacy),
    ("Dostęp z sieci włączony", _stan_dostep_z_sieci),
    ("Pytanie o nowy klucz", _stan_nowy_klucz),
]


def axe_stany(s):
    """axe-core finds nothing in any state of the table; every state's result is printed, and
    all failing states are named at once."""
    s.otworz()
    s.wgraj_przez_api(["Łódź „cennik” — wersja 2 & 🎉.pdf", ".ukryty plik.txt"])
    ids = [p["file_id"] for p in s.api("GET", "/api/pliki")["dane"]["pliki"]]
    s.api("POST", "/api/wyniki", {"pliki": ids})
    s.api("POST", "/api/kopie")
    zle, wyniki = [], []
    for nazwa, przygotuj in STANY_AXE:
        s.d.get("about:blank")  # each state from a fresh page
        przygotuj(s)
        bledy = s.naruszenia_axe()
        wyniki.append("axe — %s: %s" % (nazwa, " | ".join(bledy) if bledy else "brak naruszeń"))
        print(wyniki[-1])
        if bledy:
            zle.append("%s: %s" % (nazwa, " | ".join(bledy)))
        s.d.delete_network_conditions()
    # The results per state are kept beside the screenshots.
    os.makedirs(s.zrzuty, exist_ok=True)
    with open(os.path.join(s.zrzuty, "axe-stany.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(wyniki) + "\n")
    assert not zle, "axe: " + " || ".join(zle)


SCENARIUSZE = {f.__name__: f for f in [wgrywanie, postep_i_anulowanie, usuwanie, zestawienie, stronicowanie, ustawienia, kopie,
                                        odswiezanie, dostepnosc, dostep_z_sieci, z_innego_komputera, axe_stany, pomoc, raport, przywracanie,
                                        ponowne_uruchomienie]}


def main():
    scenariusz, adres, zrzuty, robocze = sys.argv[1:5]
    s = Strona(adres, zrzuty, robocze)
    try:
        SCENARIUSZE[scenariusz](s)
        bledy = s.d.get_log("browser") if hasattr(s.d, "get_log") else []
        # Refused requests that a scenario makes on purpose are logged too; script errors are not allowed.
        powazne = [b["message"] for b in bledy if b.get("level") == "SEVERE" and "Failed to load resource" not in b["message"]]
        assert not powazne, "błędy w konsoli strony: %s" % powazne
    except AssertionError as e:
        try:
            s.d.save_screenshot(os.path.join(robocze, "blad.png"))
        except Exception:
            pass
        print("BŁĄD: %s" % e, file=sys.stderr)
        print("adres: %s" % s.d.current_url, file=sys.stderr)
        return 1
    finally:
        s.zamknij()
    print("OK " + scenariusz)
    return 0


if __name__ == "__main__":
    sys.exit(main())
