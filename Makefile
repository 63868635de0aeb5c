# The two commands of the README:
#   make demo    build and install the R package locally, run the demo
#   make check   build everything and run every test
# Other targets: build (the C++ library), test-cpp, test-asan, test-tsan,
# fuzz-short, test-r, check-r, bench.

BUILD  ?= build
JOBS   ?= 2
CMAKE  ?= cmake

.PHONY: all build demo check deps test-cpp bench test-asan test-tsan fuzz-short
.PHONY: r-install test-r check-r

# The R package: R CMD build makes a tarball in $(ROUT) (so src/ stays
# clean), R CMD INSTALL puts it into the project-local library $(RLIB).
R       ?= R
RSCRIPT ?= Rscript
RLIB    ?= .Rlib
ROUT    ?= out/r
RPKG     = Tavirel_$(shell sed -n 's/^Version: *//p' DESCRIPTION).tar.gz
RLIBS    = R_LIBS=$(abspath $(RLIB))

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

# The convol benchmark (Release, build-bench/): convol against the literal,
# all-pairs and limit sweeps, with its bit-identity check; BENCH_ARGS are
# passed on (e.g. --rounds=11 --csv=out/bench.csv).
BENCH_BUILD ?= build-bench
BENCH_ARGS  ?=
bench:
	$(CMAKE) -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVIREL_WERROR=ON
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS) --target tavirel_bench
	$(BENCH_BUILD)/bench/tavirel_bench $(BENCH_ARGS)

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

# R: install from a tarball (R CMD build builds the vignette), run the demo,
# the testthat tests against the installed package, and R CMD check (fails
# on any ERROR or WARNING).
r-install:
	mkdir -p $(ROUT) $(RLIB)
	rm -f $(ROUT)/$(RPKG)
	cd $(ROUT) && $(R) CMD build --no-manual $(CURDIR)
	$(R) CMD INSTALL --library=$(RLIB) $(ROUT)/$(RPKG)

demo:
	tools/deps.sh demo
	$(MAKE) r-install
	$(RLIBS) $(RSCRIPT) examples/faithful.R

test-r:
	tools/deps.sh r
	$(MAKE) r-install
	$(RLIBS) $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "Tavirel", load_package = "installed", stop_on_failure = TRUE)'

check-r:
	tools/deps.sh r
	rm -rf $(ROUT)/check && mkdir -p $(ROUT)/check
	cd $(ROUT)/check && $(R) CMD build --no-manual $(CURDIR)
	cd $(ROUT)/check && $(R) CMD check --no-manual $(RPKG); st=$$?; \
	  grep '^Status:' Tavirel.Rcheck/00check.log; \
	  if grep -q '^Status:.*\(WARNING\|ERROR\)' Tavirel.Rcheck/00check.log; then exit 1; fi; \
	  exit $$st

check: deps test-cpp test-asan test-tsan fuzz-short test-r check-r
	@echo "make check: all tests passed"
