# make run    installs what is missing, builds Release and runs the monitor
# make test   installs what is missing, builds, runs every test, the sanitizer run, the fuzz
#             targets briefly and the lint
# make lint   clang-format in check mode and clang-tidy over the Release build
# make deb    the Debian package of the working tree in $(BUILD)/deb, checked by lintian
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
ARGS       ?=
IFACE      ?= $(shell ip route show default 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($$i == "dev") {print $$(i+1); exit}}')
ifeq ($(strip $(IFACE)),)
IFACE := lo
endif

.PHONY: deps build run test test-release test-asan fuzz-smoke lint bench deb clean

deps:
	scripts/setup-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

# Builds the monitor alone (Ninja runs the compiles in parallel); the tests and benchmarks are
# make test's.
run: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) --target tavrel --parallel
	$(BUILD)/tavrel -iface $(IFACE) -listen :9876 -rtp-port-low 10000 -rtp-port-high 20000 $(ARGS)

test: deps test-release test-asan fuzz-smoke
	$(MAKE) lint

test-release: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 600

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON \
	  -DTAVREL_BENCH=OFF
	cmake --build $(ASAN_BUILD)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure --timeout 600

# Each fuzz target runs briefly over its seed corpus and seeds derived from the shared
# captures. -O1 keeps assertions and sanitizers and runs about three times as many inputs as -O0.
fuzz-smoke: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTAVREL_FUZZ=ON -DTAVREL_TESTS=OFF -DTAVREL_BENCH=OFF
	cmake --build $(FUZZ_BUILD)
	scripts/fuzz-smoke $(FUZZ_BUILD) 20

# Lints the fuzz targets too when their build exists (make test builds it first).
lint: build
	scripts/lint $(BUILD) $(FUZZ_BUILD)

bench: build
	@for b in $(BUILD)/bench/*/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

# Lintian's errors fail it; its warnings are shown.
deb: deps
	@deb=$$(packaging/build-deb $(BUILD)/deb) && lintian --fail-on error --info "$$deb" && \
	  echo "$$deb"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
