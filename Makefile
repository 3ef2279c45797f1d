# The two entry points: `make run` and `make test`. Both install what the build needs first.
BUILD_DIR   ?= build
CMAKE_FLAGS ?=
JOBS        ?= $(shell nproc)

.PHONY: deps configure build run test clean

deps:
	bash scripts/install-deps

# CMake runs again only for a new build folder or other flags; otherwise Ninja itself re-runs it
# when a CMakeLists.txt changes.
configure: deps
	@if [ ! -f '$(BUILD_DIR)/build.ninja' ] || [ "$$(cat '$(BUILD_DIR)/.cmake-flags' 2>/dev/null)" != '$(CMAKE_FLAGS)' ]; then \
	  cmake -S . -B '$(BUILD_DIR)' -G Ninja $(CMAKE_FLAGS) && printf '%s' '$(CMAKE_FLAGS)' > '$(BUILD_DIR)/.cmake-flags'; \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program alone: tests and benchmarks are built by `make test`.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target holvane
	./$(BUILD_DIR)/holvane

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD_DIR)
