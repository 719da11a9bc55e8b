# The two commands of the README: `make run` starts Tampilon, `make test` passes the tests.
# Both install what they need (scripts/install-deps: `run` only what building and running
# need, `test` the test bench too) and build first. `make package` makes the Debian package.
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= 2
CMAKE_FLAGS := $(if $(CI),-DKALMERO_WERROR=ON,)
PROGRAM := tampilon kalmero_okno_gtk

.PHONY: run build test package bench clean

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

clean:
	rm -rf build
