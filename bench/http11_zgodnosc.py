#!/usr/bin/python3
"""HTTP/1.1 conformance of one server: the MUST-level cases, each a request sent as raw bytes
over a fresh connection and what a conforming server must do with it. The cases follow the
public HTTP/1.1 conformance suite Http11Probe's MUST-level tests (those it scores), written
again here. A case reads the first answer up to its blank line, then what arrives within
100 ms, and looks 50 ms later whether the server closed the connection.

Usage: http11_zgodnosc.py HOST:PORT [--post PATH] [--czas SECONDS] [--wyniki FILE]

  --post PATH    the target of requests with a body: a route that answers 2xx to a POST of
                 any body (default "/"); every other request goes to "/"
  --czas S       how long to wait for an answer (default 5)
  --wyniki FILE  also write one line per case: name, "pass" or "fail", what is required,
                 what the server did (tab-separated)

Prints one line per case and a summary line. Exit status 0 when every case ran, 2 when the
server cannot be reached. No echo of the body is looked for: the server under test need not
echo, so a case that asks a request to be accepted asks for a 2xx answer.
"""
import argparse
import re
import select
import socket
import sys
import time

OTWARTE, ZAMKNIETE, CZAS = "kept open", "closed", "timed out"
LINIA_STATUSU = re.compile(rb"HTTP/\d\.\d \d\d\d")


class Odpowiedz:
    """The first answer read: status, fields (names in lower case) and what followed them."""

    def __init__(self, dane):
        naglowek, _, self.cialo = dane.partition(b"\r\n\r\n")
        linie = naglowek.split(b"\r\n")
        self.status = int(linie[0].split(b" ")[1][:3])
        self.pola = {}
        for linia in linie[1:]:
            nazwa, dwukropek, wartosc = linia.partition(b":")
            if dwukropek:
                self.pola[nazwa.strip().lower().decode("latin-1")] = wartosc.strip().decode("latin-1")


class Wynik:
    """What one request got: the answer (None when none could be read), all bytes read and the
    state of the connection after it."""

    def __init__(self, wykonany, dane=b"", stan=OTWARTE):
        self.wykonany = wykonany
        self.dane = dane
        self.stan = stan
        try:
            self.odp = Odpowiedz(dane) if dane.startswith(b"HTTP/") else None
        except (IndexError, ValueError):
            self.odp = None

    @property
    def status(self):
        return self.odp.status if self.odp else None

    def opis(self):
        if not self.wykonany:
            return "not sent (connection closed)"
        tekst = "no answer" if self.odp is None else str(self.odp.status)
        odpowiedzi = len(LINIA_STATUSU.findall(self.dane))
        if odpowiedzi > 1:
            tekst += f" + {odpowiedzi - 1} more answer(s)"
        return f"{tekst}, {self.stan}"


def _stan(s):
    """Closed when the peer has closed (a read would return nothing), else kept open."""
    gotowe, _, _ = select.select([s], [], [], 0)
    if not gotowe:
        return OTWARTE
    try:
        return ZAMKNIETE if not s.recv(1, socket.MSG_PEEK) else OTWARTE
    except OSError:
        return ZAMKNIETE


def _odbierz(s, czas):
    dane = b""
    koniec = time.monotonic() + czas
    while b"\r\n\r\n" not in dane:
        zostalo = koniec - time.monotonic()
        if zostalo <= 0:
            return dane, CZAS
        s.settimeout(zostalo)
        try:
            kawalek = s.recv(65536)
        except socket.timeout:
            return dane, CZAS
        except OSError:
            return dane, ZAMKNIETE
        if not kawalek:
            return dane, ZAMKNIETE
        dane += kawalek
    # What the server sends at once with the answer (its body, or an answer it should not send).
    time.sleep(0.1)
    s.setblocking(False)
    try:
        while kawalek := s.recv(65536):
            dane += kawalek
    except OSError:
        pass
    return dane, OTWARTE


def wyslij(adres, kroki, czas):
    """Sends each request of `kroki` in turn on one connection, reading the answer to each; a
    request after the server closed is not sent."""
    wyniki = []
    with socket.create_connection(adres, timeout=czas) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stan = OTWARTE
        for krok in kroki:
            if stan != OTWARTE:
                wyniki.append(Wynik(False))
                continue
            try:
                s.settimeout(czas)
                s.sendall(krok)
            except OSError:
                pass  # the server may have closed already: its answer is read below
            dane, stan = _odbierz(s, czas)
            if stan == OTWARTE:
                time.sleep(0.05)
                stan = _stan(s)
            wyniki.append(Wynik(True, dane, stan))
    return wyniki


# ---- what a conforming server must do -----------------------------------------------------------

class Wymog:
    """What is required, as a text and as a test of the first request's Wynik."""

    def __init__(self, opis, sprawdz):
        self.opis = opis
        self.sprawdz = lambda w: bool(sprawdz(w))


def status(kody, opis, bez_odpowiedzi=()):
    """An answer with one of `kody`; no answer passes only in the states `bez_odpowiedzi`."""
    return Wymog(opis, lambda w: w.status in kody if w.odp else w.stan in bez_odpowiedzi)


DOWOLNY = (ZAMKNIETE, CZAS)
W_2XX = range(200, 300)
# The request is refused with 400 (or the connection ends without an answer).
ODMOWA = status({400}, "400 or no answer", DOWOLNY)
# The request is refused with exactly 400.
TYLKO_400 = status({400}, "400")
# A body the server cannot frame: refused with 400 or 501, or the connection closed.
ODMOWA_KODOWANIA = status({400, 501}, "400/501 or close", (ZAMKNIETE,))
# A body that never ends: 400, or no answer (the server waits or closes).
NIEPELNA = status({400}, "400, or close/wait without an answer", DOWOLNY)
PRZYJETE = status(W_2XX, "2xx")
PRZYJETE_LUB_CISZA = status(W_2XX, "2xx or no answer", DOWOLNY)
BEZ_101 = status(set(range(100, 600)) - {101}, "anything but 101", (ZAMKNIETE,))


def zamkniete_albo(kody, opis):
    """An answer in `kody`, or a 2xx after which the server closes; no answer only when the
    server closed."""
    def sprawdz(w):
        if w.odp is None:
            return w.stan == ZAMKNIETE
        return w.status in kody or (w.status in W_2XX and w.stan == ZAMKNIETE)
    return Wymog(opis, sprawdz)


# An ambiguous framing (two lengths): refused with 400, or the connection closed after the
# answer. A request follows on the same connection to show what the server makes of it.
ZAMKNIECIE_PO_NIEJASNYM = Wymog("400, or close after the answer", lambda w: w.status == 400 or w.stan == ZAMKNIETE)
# A request hidden in an ambiguous body: no second answer, and 400 or the connection closed.
BEZ_PRZEMYCONEGO = Wymog(
    "one answer only, and 400 or close",
    lambda w: len(LINIA_STATUSU.findall(w.dane)) < 2 and (w.status == 400 or w.stan == ZAMKNIETE))


# ---- the cases ----------------------------------------------------------------------------

def przypadki(host, post):
    """(name, list of requests, Wymog) for every case; `host` is the Host value, `post` the
    target of requests with a body."""
    H = f"Host: {host}\r\n".encode()

    def get(pola=b"", wersja=b"HTTP/1.1", cel=b"/", metoda=b"GET"):
        return metoda + b" " + cel + b" " + wersja + b"\r\n" + H + pola + b"\r\n"

    def wpis(pola, cialo=b"", wersja=b"HTTP/1.1"):
        return b"POST " + post.encode() + b" " + wersja + b"\r\n" + H + pola + b"\r\n" + cialo

    def z_hostem(wartosc):
        return b"GET / HTTP/1.1\r\nHost: " + wartosc.encode() + b"\r\n\r\n"

    def kawalki(cialo):
        return wpis(b"Transfer-Encoding: chunked\r\n", cialo)

    nastepny = get()

    def przemyt(pola, ukryty=nastepny):
        """A POST whose chunked body ends at once, followed by a whole request that a server
        framing by Content-Length takes as body; "{CL}" in `pola` is that length."""
        cialo = b"0\r\n\r\n" + ukryty
        return wpis(pola.replace(b"{CL}", str(len(cialo)).encode()), cialo)

    def dwie_dlugosci():
        """Two Content-Length fields: the first ends the body before a whole request, the
        second after it."""
        cialo = b"PING" + nastepny
        return wpis(b"Content-Length: 4\r\nContent-Length: " + str(len(cialo)).encode() + b"\r\n", cialo)

    def w_kawalku():
        """A chunk whose data is a whole request; Content-Length covers only its size line."""
        ukryty = get(b"Content-Length: 7\r\n")
        rozmiar = format(len(ukryty), "x").encode()
        return wpis(b"Transfer-Encoding: chunked\r\nContent-Length: " + str(len(rozmiar) + 2).encode() + b"\r\n",
                    rozmiar + b"\r\n" + ukryty + b"\r\n0\r\n\r\n")

    ws = b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    return [
        # The request line and the header fields.
        ("header-obs-fold", [get(b"X-Test: value\r\n continued\r\n")], TYLKO_400),
        ("header-space-before-colon", [get(b"X-Test : value\r\n")], TYLKO_400),
        ("header-name-empty", [get(b": empty-name\r\n")], ODMOWA),
        ("header-name-bracket", [get(b"Bad[Name: value\r\n")], ODMOWA),
        ("header-without-colon", [get(b"NoColonHere\r\n")], ODMOWA),
        ("header-name-non-ascii", [get(b"X-T\xc3\xabst: value\r\n")], ODMOWA),
        ("header-value-control-chars", [get(b"X-Test: abc\x07\x08\x0bdef\r\n")], ODMOWA),
        ("header-value-nul", [get(b"X-Test: val\x00ue\r\n")], ODMOWA),
        ("header-value-bare-cr", [wpis(b"Content-Length: 5\r\nX-Test: val\rue\r\n", b"hello")], ODMOWA),
        ("line-ends-in-bare-cr", [b"GET / HTTP/1.1\r" + H + b"\r\n"], TYLKO_400),
        ("blank-looking-line-before-fields", [b"GET / HTTP/1.1\r\n \r\n" + H + b"\r\n"], ODMOWA),
        ("target-missing", [b"GET HTTP/1.1\r\n" + H + b"\r\n"], ODMOWA),
        ("target-with-space", [get(cel=b"/pa th")], ODMOWA),
        ("target-with-nul", [get(cel=b"/\x00test")], ODMOWA),
        ("target-non-ascii", [get(cel=b"/caf\xc3\xa9")], ODMOWA),
        ("target-overlong-utf8", [get(cel=b"/\xc0\xaf")], ODMOWA),
        ("asterisk-target-with-get", [get(cel=b"*")], ODMOWA),
        ("asterisk-target-with-options", [get(cel=b"*", metoda=b"OPTIONS")], PRZYJETE),
        ("version-without-minor", [get(wersja=b"HTTP/1")], ODMOWA),
        ("version-leading-zeros", [get(wersja=b"HTTP/01.01")], ODMOWA),
        ("version-with-space", [get(wersja=b"HTTP/ 1.1")], ODMOWA),
        ("version-lower-case", [get(wersja=b"http/1.1")], ODMOWA),
        # Host.
        ("host-missing", [b"GET / HTTP/1.1\r\n\r\n"], TYLKO_400),
        ("host-empty", [z_hostem("")], ODMOWA),
        ("host-twice-same", [get(H)], TYLKO_400),
        ("host-twice-different", [get(b"Host: other.example.com\r\n")], TYLKO_400),
        ("host-with-userinfo", [z_hostem(f"user@{host}")], ODMOWA),
        ("host-with-path", [z_hostem(f"{host}/path")], ODMOWA),
        ("host-list", [z_hostem(f"{host}, other.example.com")], ODMOWA),
        # Content-Length.
        ("cl-not-a-number", [wpis(b"Content-Length: abc\r\n")], ODMOWA),
        ("cl-plus-sign", [wpis(b"Content-Length: +5\r\n", b"hello")], ODMOWA),
        ("cl-negative", [wpis(b"Content-Length: -1\r\n")], ODMOWA),
        ("cl-negative-zero", [wpis(b"Content-Length: -0\r\n")], ODMOWA),
        ("cl-octal-prefix", [wpis(b"Content-Length: 0o5\r\n", b"hello")], ODMOWA),
        ("cl-hex-prefix", [wpis(b"Content-Length: 0x5\r\n", b"hello")], ODMOWA),
        ("cl-underscore", [wpis(b"Content-Length: 1_0\r\n", b"helloworld")], ODMOWA),
        ("cl-inner-space", [wpis(b"Content-Length: 1 0\r\n", b"hello12345")], ODMOWA),
        ("cl-empty", [wpis(b"Content-Length: \r\n")], ODMOWA),
        ("cl-overflow", [wpis(b"Content-Length: 99999999999999999999\r\n")], ODMOWA),
        ("cl-two-different", [wpis(b"Content-Length: 5\r\nContent-Length: 10\r\n", b"helloworld")], ODMOWA),
        ("cl-list-different", [wpis(b"Content-Length: 5, 10\r\n", b"hello")], ODMOWA),
        ("cl-huge-without-body", [wpis(b"Content-Length: 999999999\r\n")], NIEPELNA),
        ("cl-body-short", [wpis(b"Content-Length: 10\r\n", b"hello")], NIEPELNA),
        ("cl-second-with-space-before-colon",
         [wpis(b"Content-Length: 11\r\nContent-Length : 5\r\n", b"hello world")],
         zamkniete_albo(set(range(200, 300)) | set(range(400, 600)), "4xx/5xx, 2xx or close")),
        ("cl-second-with-tab-in-name",
         [wpis(b"Content-Length: 11\r\nContent\tLength: 99\r\n", b"hello world")],
         zamkniete_albo(set(range(200, 300)) | set(range(400, 600)), "4xx/5xx, 2xx or close")),
        # Bodies a server must accept.
        ("post-with-length", [wpis(b"Content-Length: 5\r\n", b"hello")], PRZYJETE),
        ("post-length-zero", [wpis(b"Content-Length: 0\r\n")], PRZYJETE_LUB_CISZA),
        ("post-without-length", [wpis(b"")], PRZYJETE_LUB_CISZA),
        ("post-with-range", [wpis(b"Content-Length: 5\r\nRange: bytes=0-10\r\n", b"hello")],
         Wymog("2xx other than 206", lambda w: w.status in W_2XX and w.status != 206)),
        ("chunked-one", [kawalki(b"5\r\nhello\r\n0\r\n\r\n")], PRZYJETE),
        ("chunked-two", [kawalki(b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")], PRZYJETE),
        ("chunked-empty", [kawalki(b"0\r\n\r\n")], PRZYJETE_LUB_CISZA),
        ("chunked-upper-case-hex", [kawalki(b"A\r\nhelloworld\r\n0\r\n\r\n")], PRZYJETE),
        ("chunked-with-trailer", [kawalki(b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n")], PRZYJETE),
        ("chunk-extension", [kawalki(b"5;ext=value\r\nhello\r\n0\r\n\r\n")],
         zamkniete_albo(set(W_2XX) | {400}, "2xx, 400 or close")),
        ("chunked-without-last", [kawalki(b"5\r\nhello\r\n")], NIEPELNA),
        # Chunk sizes and lines a server must refuse.
        ("chunk-ext-bare-semicolon", [kawalki(b"5;\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-ext-bad-token", [kawalki(b"5;bad[=x\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-ext-nul", [kawalki(b"5;\x00ext\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-ext-bare-cr", [kawalki(b"5;a\rX\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-size-underscore", [kawalki(b"1_0\r\nhello world!!!!!\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-size-hex-prefix", [kawalki(b"0x5\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-size-plus", [kawalki(b"+5\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-size-negative", [kawalki(b"-1\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-size-trailing-space", [kawalki(b"5 \r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-size-leading-space", [kawalki(b" 5\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-size-overflow", [kawalki(b"FFFFFFFFFFFFFFFF0\r\nhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-size-bare-cr", [kawalki(b"5\rhello\r\n0\r\n\r\n")], ODMOWA),
        ("chunk-data-without-crlf", [kawalki(b"5\r\nhello0\r\n\r\n")], ODMOWA),
        ("chunk-data-longer-than-size", [kawalki(b"5\r\nhello!!\r\n0\r\n\r\n")], ODMOWA),
        # Transfer-Encoding.
        ("te-unknown", [wpis(b"Transfer-Encoding: gzip\r\n")], ODMOWA_KODOWANIA),
        ("te-xchunked", [wpis(b"Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", b"hello")],
         ODMOWA_KODOWANIA),
        ("te-identity", [wpis(b"Transfer-Encoding: identity\r\nContent-Length: 5\r\n", b"hello")],
         ODMOWA_KODOWANIA),
        ("te-chunked-not-last", [wpis(b"Transfer-Encoding: chunked, gzip\r\n", b"0\r\n\r\n")], ODMOWA),
        ("te-from-http10",
         [wpis(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"hello", wersja=b"HTTP/1.0")], ODMOWA),
        ("te-empty", [wpis(b"Transfer-Encoding: \r\nContent-Length: 5\r\n", b"hello")], ODMOWA),
        ("te-space-before-colon", [wpis(b"Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", b"hello")],
         ODMOWA),
        ("te-two-fields", [wpis(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"
                                b"Content-Length: 5\r\n", b"hello")], ODMOWA),
        ("te-vertical-tab", [wpis(b"Transfer-Encoding: \x0bchunked\r\nContent-Length: 5\r\n", b"hello")], ODMOWA),
        ("te-form-feed", [wpis(b"Transfer-Encoding: \x0cchunked\r\nContent-Length: 5\r\n", b"hello")], ODMOWA),
        ("te-nul", [wpis(b"Transfer-Encoding: chunked\x00\r\nContent-Length: 5\r\n", b"hello")], ODMOWA),
        ("te-trailing-space", [wpis(b"Transfer-Encoding: chunked \r\nContent-Length: 5\r\n", b"hello")],
         zamkniete_albo({400, 501}, "400/501, or 2xx and close")),
        ("te-obs-fold", [wpis(b"Transfer-Encoding:\r\n chunked\r\nContent-Length: 5\r\n", b"hello")],
         zamkniete_albo({400}, "400, or 2xx and close")),
        # Two framings at once: refused, or the connection closed after the answer.
        ("cl-then-te", [wpis(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), nastepny],
         ZAMKNIECIE_PO_NIEJASNYM),
        ("te-then-cl", [wpis(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"), nastepny],
         ZAMKNIECIE_PO_NIEJASNYM),
        ("cl-te-byte-left-over",
         [wpis(b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\nX"), nastepny],
         ZAMKNIECIE_PO_NIEJASNYM),
        ("te-cl-byte-left-over",
         [wpis(b"Transfer-Encoding: chunked\r\nContent-Length: 30\r\n", b"0\r\n\r\nX"), nastepny],
         ZAMKNIECIE_PO_NIEJASNYM),
        ("options-te-obs-fold-with-cl",
         [get(b"Transfer-Encoding:\r\n chunked\r\nContent-Length: 5\r\n", metoda=b"OPTIONS") + b"hello", nastepny],
         ZAMKNIECIE_PO_NIEJASNYM),
        ("chunk-size-plus-zero-byte-left-over", [kawalki(b"+0\r\n\r\nX"), nastepny], ZAMKNIECIE_PO_NIEJASNYM),
        # A whole request hidden in a body: never answered as a request of its own.
        ("hidden-get-cl-te", [przemyt(b"Content-Length: {CL}\r\nTransfer-Encoding: chunked\r\n")], BEZ_PRZEMYCONEGO),
        ("hidden-head-cl-te", [przemyt(b"Content-Length: {CL}\r\nTransfer-Encoding: chunked\r\n",
                                       ukryty=get(metoda=b"HEAD"))], BEZ_PRZEMYCONEGO),
        ("hidden-get-cl-plus", [przemyt(b"Content-Length: +{CL}\r\nTransfer-Encoding: chunked\r\n")],
         BEZ_PRZEMYCONEGO),
        ("hidden-get-cl-letter", [przemyt(b"Content-Length: {CL}x\r\nTransfer-Encoding: chunked\r\n")],
         BEZ_PRZEMYCONEGO),
        ("hidden-get-te-obs-fold", [przemyt(b"Transfer-Encoding:\r\n chunked\r\nContent-Length: {CL}\r\n")],
         BEZ_PRZEMYCONEGO),
        ("hidden-get-te-trailing-space",
         [przemyt(b"Content-Length: {CL}\r\nTransfer-Encoding: chunked \r\n")], BEZ_PRZEMYCONEGO),
        ("hidden-get-te-leading-comma",
         [przemyt(b"Content-Length: {CL}\r\nTransfer-Encoding: , chunked\r\n")], BEZ_PRZEMYCONEGO),
        ("hidden-get-te-capital",
         [przemyt(b"Content-Length: {CL}\r\nTransfer-Encoding: Chunked\r\n")], BEZ_PRZEMYCONEGO),
        ("hidden-get-te-two-fields",
         [przemyt(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\nContent-Length: {CL}\r\n")],
         BEZ_PRZEMYCONEGO),
        ("hidden-get-two-cl", [dwie_dlugosci()], BEZ_PRZEMYCONEGO),
        ("hidden-get-in-chunk-te-cl", [w_kawalku()], BEZ_PRZEMYCONEGO),
        # Upgrade and interim answers.
        ("upgrade-websocket-by-post",
         [wpis(b"Connection: Upgrade\r\nUpgrade: websocket\r\n" + ws + b"Sec-WebSocket-Version: 13\r\n")], BEZ_101),
        ("upgrade-without-connection", [get(b"Upgrade: websocket\r\n" + ws + b"Sec-WebSocket-Version: 13\r\n")],
         BEZ_101),
        ("upgrade-unknown-protocol", [get(b"Connection: Upgrade\r\nUpgrade: totally-made-up/1.0\r\n")], BEZ_101),
        ("upgrade-websocket-bad-version",
         [get(b"Connection: Upgrade\r\nUpgrade: websocket\r\n" + ws + b"Sec-WebSocket-Version: 99\r\n")], BEZ_101),
        ("upgrade-from-http10",
         [get(b"Connection: Upgrade\r\nUpgrade: websocket\r\n" + ws + b"Sec-WebSocket-Version: 13\r\n",
              wersja=b"HTTP/1.0")], BEZ_101),
        ("no-100-to-http10",
         [wpis(b"Expect: 100-continue\r\nContent-Length: 5\r\n", b"hello", wersja=b"HTTP/1.0")],
         status(set(range(200, 600)), "no 1xx", DOWOLNY)),
        # What answers must carry or leave out.
        ("connection-close", [get(b"Connection: close\r\n")],
         Wymog("2xx, then close", lambda w: w.status in W_2XX and w.stan == ZAMKNIETE)),
        ("date", [get()], Wymog("2xx with Date", lambda w: w.status in W_2XX and "date" in w.odp.pola)),
        ("head-without-body", [get(metoda=b"HEAD")],
         Wymog("2xx without a body", lambda w: w.status in W_2XX and not w.odp.cialo)),
        ("405-with-allow", [get(metoda=b"DELETE")],
         Wymog("Allow on a 405", lambda w: w.odp and (w.status != 405 or "allow" in w.odp.pola))),
        ("204-without-length", [get(metoda=b"OPTIONS")],
         Wymog("no Content-Length on a 204",
               lambda w: w.odp and (w.status != 204 or "content-length" not in w.odp.pola))),
    ]


def main():
    a = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    a.add_argument("serwer", help="HOST:PORT")
    a.add_argument("--post", default="/")
    a.add_argument("--czas", type=float, default=5.0)
    a.add_argument("--wyniki")
    arg = a.parse_args()
    host, _, port = arg.serwer.rpartition(":")
    adres = (host, int(port))
    try:
        socket.create_connection(adres, timeout=arg.czas).close()
    except OSError as e:
        print(f"{arg.serwer}: {e}", file=sys.stderr)
        return 2

    zdane, wiersze = 0, []
    lista = przypadki(arg.serwer, arg.post)
    for nazwa, kroki, w in lista:
        wyniki = wyslij(adres, kroki, arg.czas)
        dobrze = w.sprawdz(wyniki[0])
        zdane += dobrze
        zrobil = "; then ".join(x.opis() for x in wyniki)
        print(f"{'pass' if dobrze else 'FAIL'}  {nazwa:40} required: {w.opis}; got: {zrobil}", flush=True)
        wiersze.append(f"{nazwa}\t{'pass' if dobrze else 'fail'}\t{w.opis}\t{zrobil}\n")
    print(f"{arg.serwer}: {zdane} of {len(lista)} MUST cases passed")
    if arg.wyniki:
        with open(arg.wyniki, "w") as f:
            f.writelines(wiersze)
    return 0


if __name__ == "__main__":
    sys.exit(main())
