# Front door: `make install` and `make test` do all the set-up on a fresh Debian machine.
PREFIX ?= $(HOME)/.local
BUILD_TEST ?= build/test
BUILD_RELEASE ?= build/release
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps build test install bench format format-check clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD_RELEASE)/build.ninja:
	cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=OFF

build: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

$(BUILD_TEST)/build.ninja:
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON -DVANTOR_WERROR=ON

test: deps $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)
	bash scripts/test-setup.sh
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

install: build
	install -d $(PREFIX)/bin
	install -m 0755 $(BUILD_RELEASE)/vorn-vantor $(PREFIX)/bin/vorn-vantor
	ln -sfn vorn-vantor $(PREFIX)/bin/tvk
	@echo "Installed $(PREFIX)/bin/vorn-vantor and $(PREFIX)/bin/tvk"

# Builds the benchmarks (never part of `make test`) and runs them; they print figures and do not
# fail on them. BENCH_ARGS go to the endpoint benchmark (--threads, --duration, --rounds, ...).
BUILD_BENCH ?= build/bench
BENCH_ARGS ?=

bench: deps
	@bash scripts/deps.sh scripts/bench-packages.txt
	cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=OFF -DVANTOR_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	$(BUILD_BENCH)/bench/cached_path
	$(BUILD_BENCH)/bench/endpoint $(BENCH_ARGS)
	$(BUILD_BENCH)/bench/commands --tvk $(BUILD_BENCH)/vorn-vantor

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
