# The two commands of the README: `make run` starts Tampilon, `make test` passes the tests.
# Both install what they need (scripts/install-deps) and build first.
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= 2
CMAKE_FLAGS := $(if $(CI),-DKALMERO_WERROR=ON,)

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	$(BUILD)/tampilon

test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
