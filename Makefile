# The two commands of the README: `make run` starts Tampilon, `make test` passes the tests.
# Both install what they need (scripts/install-deps) and build first.
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= 2
CMAKE_FLAGS := $(if $(CI),-DKALMERO_WERROR=ON,)

.PHONY: deps configure build run test bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The program alone: no tests or benchmarks to build before it starts.
run: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target tampilon kalmero_okno_gtk
	$(BUILD)/tampilon

test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
