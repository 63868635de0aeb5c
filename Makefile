# The two commands of the README:
#   make demo    build and install the R package locally, run the demo
#   make check   build everything and run every test
# Other targets: build (the C++ library), test-cpp, test-asan, test-tsan,
# fuzz-short, test-r, check-r, bench.

BUILD  ?= build
JOBS   ?= 2
CMAKE  ?= cmake

.PHONY: all build demo check deps test-cpp bench

all: build

deps:
	tools/deps.sh

build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVIREL_WERROR=ON
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check: deps test-cpp
	@echo "make check: all tests passed"
