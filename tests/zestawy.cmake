# Where each suite runs besides the development build, declared once for every run:
#   ZESTAWY_TSAN      under ThreadSanitizer (`make tsan`): their work runs on
#                     several threads: the server and its routes, the store's concurrent
#                     writers, the error-report flood, unique stamps, the launcher's waits and
#                     interrupts, and the ways the program ends
#   ZESTAWY_BEZ_ASAN  left out under AddressSanitizer (`make asan`): the
#                     interface suite (Chromium drives the program), the package suite (the
#                     package of this very build) and the window-process suite: LeakSanitizer's
#                     own tracer crashes at the exit of a program with its web view; the power
#                     cut suite (hundreds of starts of the program on a FUSE layer: what it
#                     tests is the order of syncs, not memory)
#   ZESTAWY_WINDOWS   cross-built and run under Wine (`make windows-test`): they need neither
#                     GTK nor a POSIX system
set(ZESTAWY_TSAN
  web_test odpornosc_http_test errors_http_test guard_http_test pobieranie_http_test naprawa_trasy_test
  store_ustawienia_test nazwy_plikow_test uploads_rejestr_test launcher_test launcher_proc_test
  zakonczenie_proc_test dostep_z_sieci_proc_test)
set(ZESTAWY_BEZ_ASAN interfejs_proc_test pakiet_proc_test okno_proc_test zasilanie_proc_test)
set(ZESTAWY_WINDOWS
  product_test nazwy_plikow_test store_ustawienia_test uploads_rejestr_test dostep_klucz_test
  naprawa_bazy_test naprawa_kopie_test naprawa_trasy_test
  errors_naglowek_test errors_rady_test errors_http_test
  web_test guard_http_test pliki_trasy_test pobieranie_http_test port_test platform_plik_test)

# Suites that test the tool's own routes link its hosted application; the others only the library.
set(ZESTAWY_NARZEDZIA dane_proc_test errors_rady_test naprawa_kopie_test odpornosc_http_test pliki_trasy_test pobieranie_http_test)
