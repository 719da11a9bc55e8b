# The two commands of the README: `make run` starts Tampilon, `make test` passes the tests.
# Both install what they need (scripts/install-deps: `run` only what building and running
# need, `test` the test bench too) and build first. `make package` makes the Debian package.
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= 2
CMAKE_FLAGS := $(if $(CI),-DKALMERO_WERROR=ON,)
PROGRAM := tampilon kalmero_okno_gtk

.PHONY: run build test package bench windows windows-test clean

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

# The Debian package, made from the same build as the tests: $(BUILD)/tampilon_*.deb.
package:
	@scripts/install-deps package
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS) --target $(PROGRAM)
	cd $(BUILD) && cpack -G DEB

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	bench/http_bench.sh $(BUILD)

# The Windows program, cross-built with mingw-w64: build/windows/tampilon.exe with
# kalmero_core.dll, the runtime DLLs and static/ beside it, and its test programs. Its
# libraries are built first from Debian's source packages (scripts/windows-deps).
windows:
	@scripts/install-deps windows
	@scripts/windows-deps >/dev/null
	@cmake --preset windows $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# Its tests under Wine, in a network namespace of their own (the program takes its fixed base
# port) and on one virtual display; the Wine server is stopped afterwards.
windows-test: windows
	unshare -n -- bash -c 'ip link set lo up && xvfb-run -a -s "-screen 0 1024x768x24" \
	  ctest --preset windows --no-tests=error --repeat after-timeout:3; s=$$?; scripts/wine-run --stop; exit $$s'

clean:
	rm -rf build
