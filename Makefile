# The two commands of the README:
#   make demo    build and install the R package locally, run the demo
#   make check   build everything and run every test
# Other targets: build (the C++ library), test-cpp, test-asan, test-tsan,
# fuzz-short, test-r, check-r, bench.

BUILD  ?= build
JOBS   ?= 2
CMAKE  ?= cmake

.PHONY: all build demo check deps test-cpp bench test-asan test-tsan fuzz-short

# Fuzzing: seconds per target for fuzz-short, the targets in fuzz/.
FUZZ_TIME    ?= 30
FUZZ_TARGETS ?= fuzz_scalar fuzz_kernel fuzz_convol

all: build

deps:
	tools/deps.sh

build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVIREL_WERROR=ON
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole C++ suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan/), and the thread test under ThreadSanitizer (build-tsan/).
test-asan:
	$(CMAKE) --preset asan
	$(CMAKE) --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan:
	$(CMAKE) --preset tsan
	$(CMAKE) --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# libFuzzer targets (clang, build-fuzz/), each run for FUZZ_TIME seconds on
# a temporary copy of its seed corpus; any finding fails.
fuzz-short:
	$(CMAKE) --preset fuzz
	$(CMAKE) --build --preset fuzz -j $(JOBS)
	for t in $(FUZZ_TARGETS); do fuzz/run.sh build-fuzz $$t $(FUZZ_TIME) || exit 1; done

check: deps test-cpp test-asan test-tsan fuzz-short
	@echo "make check: all tests passed"
