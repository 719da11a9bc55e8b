# The two commands of the README: `make run` starts Tampilon, `make test` passes the tests.
# Both install what they need (scripts/install-deps: `run` only what building and running
# need, `test` the test bench too) and build first. `make package` makes the Debian package,
# `make package-rpm` the same as an RPM.
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= 2
CMAKE_FLAGS := $(if $(CI),-DKALMERO_WERROR=ON,)
PROGRAM := tampilon kalmero_okno_gtk

.PHONY: run build test package package-rpm bench clean windows windows-test windows-installer asan tsan fuzz

# The program alone: no tests or benchmarks to build before it starts.
run:
	@scripts/install-deps run
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS) --target $(PROGRAM)
	$(BUILD)/tampilon

# Everything, tests and benchmarks included.
build:
	@scripts/install-deps test
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS) --no-tests=error

# The Debian package, made from the same build as the tests: $(BUILD)/tampilon_*.deb; the RPM
# from the same CPack configuration (rpmbuild): $(BUILD)/tampilon-*.x86_64.rpm.
package: CPACK_RODZAJ := DEB
package-rpm: CPACK_RODZAJ := RPM
package package-rpm:
	@scripts/install-deps package
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS) --target $(PROGRAM)
	cd $(BUILD) && cpack -G $(CPACK_RODZAJ)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	bench/http_bench.sh $(BUILD)
	bench/http_instrukcje.sh $(BUILD)
	bench/dziennik_bench.sh $(BUILD)
	bench/http11_zgodnosc.sh $(BUILD)
	bench/pobierania_wstrzymane.sh $(BUILD)

# The Windows program, cross-built with mingw-w64: build/windows/tampilon.exe with
# kalmero_core.dll, the runtime DLLs and static/ beside it, and its test programs. Its
# libraries are built first from Debian's source packages (scripts/windows-deps).
windows:
	@scripts/install-deps windows
	@scripts/windows-deps >/dev/null
	@cmake --preset windows $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# The Windows installer, build/windows/Tampilon-<version>-setup.exe (NSIS): the program alone
# is built for it, no test programs.
windows-installer:
	@scripts/install-deps windows
	@scripts/windows-deps >/dev/null
	@cmake --preset windows $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target windows-installer

# Its tests under Wine, in a network namespace of their own (the program takes its fixed base
# port) and on one virtual display; the Wine server is stopped afterwards.
windows-test: windows
	unshare -n -- bash -c 'ip link set lo up && xvfb-run -a -s "-screen 0 1024x768x24" \
	  ctest --preset windows --no-tests=error; s=$$?; scripts/wine-run --stop; exit $$s'

# The suites built with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan, the same
# compiler as the development build): any report fails its test. Leaks that the system's own
# libraries keep are suppressed (tests/sanitizers/lsan.supp, each with its reason). Left out:
# the suites of ZESTAWY_BEZ_ASAN (tests/zestawy.cmake says why), the package and the
# in-process window tests (OknoWProcesie), for the same reason as the window-process suite.
SAN_ENV := ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=0 \
           LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
           TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizers/tsan.supp
asan:
	@scripts/install-deps test
	@cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset asan -j $(JOBS) --target testy
	$(SAN_ENV) ctest --preset asan -j $(JOBS) --no-tests=error -LE "$$(cat build/asan/zestawy/bez_asan)" -E '^(pakiet_cpack(_rpm)?|OknoWProcesie\..*)$$'

# The suites of ZESTAWY_TSAN (tests/zestawy.cmake: their work runs on several threads), under
# ThreadSanitizer (build/tsan). Built without -Werror: GCC warns that ThreadSanitizer does not
# see the fences inside Asio.
tsan:
	@scripts/install-deps test
	@cmake --preset tsan -DKALMERO_WERROR=OFF >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target testy_tsan
	$(SAN_ENV) ctest --preset tsan -j $(JOBS) --no-tests=error -L "$$(cat build/tsan/zestawy/tsan)"

# Every fuzz target of fuzz/ for FUZZ_SECONDS each (build/fuzz: clang 14 with libFuzzer, ASan
# and UBSan); scripts/fuzz runs some of them by name. Warnings are the development build's
# business: this one is built without -Werror.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps test
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target cele_fuzz
	scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
