# Front door: `make install` and `make test` do all the set-up on a fresh Debian machine.
PREFIX ?= $(HOME)/.local
BUILD_TEST ?= build/test
BUILD_RELEASE ?= build/release
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps build test install bench fuzz tsan format format-check clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD_RELEASE)/build.ninja:
	cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=OFF

build: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

$(BUILD_TEST)/build.ninja:
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON -DVANTOR_WERROR=ON

# The end-to-end tests' modules are fetched while the build runs (a minute or two of network).
test: deps $(BUILD_TEST)/build.ninja
	@bash scripts/test-setup.sh > $(BUILD_TEST)/test-setup.log 2>&1 & setup=$$!; \
	  cmake --build $(BUILD_TEST) -j $(JOBS); built=$$?; \
	  wait $$setup; cat $(BUILD_TEST)/test-setup.log; test $$built -eq 0
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

install: build
	install -d $(PREFIX)/bin
	install -m 0755 $(BUILD_RELEASE)/vorn-vantor $(PREFIX)/bin/vorn-vantor
	ln -sfn vorn-vantor $(PREFIX)/bin/tvk
	@echo "Installed $(PREFIX)/bin/vorn-vantor and $(PREFIX)/bin/tvk"
	@case ":$$PATH:" in \
	  *":$(PREFIX)/bin:"*|*":$(PREFIX)/bin/:"*) ;; \
	  *) echo "$(PREFIX)/bin is not on your PATH. Add it with this line in ~/.bashrc or ~/.zshrc:"; \
	     echo "  export PATH=\"$(PREFIX)/bin:\$$PATH\""; \
	     echo "then open a new shell.";; \
	esac

# Builds the benchmarks (never part of `make test`) and runs them; they print figures and do not
# fail on them. BENCH_ARGS go to the endpoint benchmark (--threads, --duration, --rounds, ...),
# LISTING_ARGS to the listing benchmark (--delay-ms, --accounts, --page-size, --runs,
# --large-accounts, --throttled-accounts, --quota, --throttled-runs).
# The commands go first: timed right after the endpoint's runs, which keep every core busy for
# minutes, they measured up to a quarter slower.
BUILD_BENCH ?= build/bench
BENCH_ARGS ?=
LISTING_ARGS ?=

bench: deps
	@bash scripts/deps.sh scripts/bench-packages.txt
	cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=OFF -DVANTOR_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	$(BUILD_BENCH)/bench/commands --tvk $(BUILD_BENCH)/vorn-vantor
	$(BUILD_BENCH)/bench/large_org --tvk $(BUILD_BENCH)/vorn-vantor
	$(BUILD_BENCH)/bench/picker --tvk $(BUILD_BENCH)/vorn-vantor
	$(BUILD_BENCH)/bench/prompt --tvk $(BUILD_BENCH)/vorn-vantor
	$(BUILD_BENCH)/bench/listing --tvk $(BUILD_BENCH)/vorn-vantor $(LISTING_ARGS)
	$(BUILD_BENCH)/bench/cached_path
	$(BUILD_BENCH)/bench/endpoint $(BENCH_ARGS)

# Builds the libFuzzer targets with clang (never part of `make test`, which replays their corpora)
# and runs each for FUZZ_TIME seconds in one process (the machine may be shared). New inputs go
# to $(BUILD_FUZZ)/corpus, findings to $(BUILD_FUZZ)/findings; a finding that is fixed belongs in
# fuzz/<target>/corpus, so that the replay keeps it out.
BUILD_FUZZ ?= build/fuzz
FUZZ_TIME ?= 180
FUZZ_TARGETS ?= config_file state_files aws_replies rpc_line endpoint_request

fuzz: deps
	@bash scripts/deps.sh scripts/fuzz-packages.txt
	cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DVANTOR_TESTS=OFF -DVANTOR_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@mkdir -p $(BUILD_FUZZ)/findings
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$t; \
	  echo "== fuzz $$t for $(FUZZ_TIME)s"; \
	  $(BUILD_FUZZ)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -timeout=10 -rss_limit_mb=2048 \
	    -max_len=65536 -print_final_stats=1 -artifact_prefix=$(BUILD_FUZZ)/findings/$$t- \
	    $(BUILD_FUZZ)/corpus/$$t fuzz/$$t/corpus || exit 1; \
	done

# The daemon's tests (everything under tests/core and the runtime's) under ThreadSanitizer; the
# endpoint's suites are those of tests/core/credential_{request,listeners,server}_test.cpp and
# agent_gate_test.cpp; CTest names their batches "<suite>#<n>". Run without address
# randomisation: the sanitizer's memory layout needs it on current kernels.
BUILD_TSAN ?= build/tsan
TSAN_TESTS ?= (^|/)(DaemonStart|DaemonStopTest|LoadProviderStates|LoadTokensTest|Serve[A-Za-z]*|Refresh[A-Za-z]*|Rpc[A-Za-z]*|Endpoint[A-Za-z]*|Route[A-Za-z]*|DecideRequest|[A-Za-z]*ConnectionTest|ExchangeTest|BudgetTest|AgentShapeTest|AgentGate[A-Za-z]*|Credential[A-Za-z]*|Reauth[A-Za-z]*|Notify[A-Za-z]*|Runtime|RunBlocking|RunProcessAsync|HttpClient)\#

tsan: deps
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVANTOR_TSAN=ON -DVANTOR_WERROR=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  setarch $$(uname -m) -R ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
