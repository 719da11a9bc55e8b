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

# The Windows program, cross-built with mingw-w64: build/windows/tampilon.exe with
# kalmero_core.dll, the runtime DLLs and static/ beside it. Its libraries are built first from
# Debian's source packages (scripts/windows-deps, cached in build/windows-deps).
windows:
	@scripts/install-deps windows
	@scripts/windows-deps >/dev/null
	@cmake --preset windows $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# Its tests, under Wine (scripts/wine-run), one at a time.
windows-test: windows
	ctest --preset windows --no-tests=error

clean:
	rm -rf build
