#!/usr/bin/env bash
# Installs what building and testing Tavirel need, with apt-get, only when
# something is missing. Run as root it installs; otherwise it prints the one
# command to run and exits 1.
#
#   tools/deps.sh            everything the tests need
#   tools/deps.sh demo       only what the demo needs (R, a compiler, and
#                            knitr, rmarkdown and pandoc for the vignette)
#   tools/deps.sh r          the R package's tests (the same and testthat)
set -euo pipefail

want=()
need() {  # need PACKAGE TEST...: queue PACKAGE unless the test succeeds
  local pkg=$1; shift
  "$@" >/dev/null 2>&1 || want+=("$pkg")
}
have() { command -v "$1"; }
hasfile() { [ -e "$1" ]; }
rpkg() { Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))"; }
# clang's major version: of the installed clang++, else of the clang
# package apt would install.
clang_major() {
  if have clang++ >/dev/null 2>&1; then
    clang++ -dumpversion | cut -d. -f1
  else
    apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1
  fi
}
fuzzer_links() {
  local dir rc
  dir=$(mktemp -d) || return 1
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }' \
    > "$dir/probe.cpp"
  clang++ -fsanitize=fuzzer "$dir/probe.cpp" -o "$dir/probe"; rc=$?
  rm -rf "$dir"
  return $rc
}

need g++ have g++
need make have make
need r-base-core have Rscript
# Building the R package builds its vignette: knitr, rmarkdown, pandoc.
need r-cran-knitr rpkg knitr
need r-cran-rmarkdown rpkg rmarkdown
need pandoc have pandoc
# The vignette "More estimators" uses the motorcycle data of MASS.
need r-cran-mass rpkg MASS
if [ "${1:-}" = r ]; then
  need r-cran-testthat rpkg testthat
elif [ "${1:-}" != demo ]; then
  need cmake have cmake
  need clang have clang++
  need libgtest-dev hasfile /usr/include/gtest/gtest.h
  need libbenchmark-dev hasfile /usr/include/benchmark/benchmark.h
  # The fuzzer runtime: a probe linked with -fsanitize=fuzzer by this
  # clang++ (whatever its version and target); Debian ships it as
  # libclang-rt-<major>-dev.
  need "libclang-rt-$(clang_major)-dev" fuzzer_links
  need valgrind have valgrind
  need r-cran-testthat rpkg testthat
fi

[ ${#want[@]} -eq 0 ] && exit 0
cmd="apt-get update && apt-get install -y --no-install-recommends ${want[*]}"
if [ "$(id -u)" -eq 0 ]; then
  echo "tools/deps.sh: installing ${want[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null
else
  echo "Missing: ${want[*]}. Run as root:" >&2
  echo "  $cmd" >&2
  exit 1
fi
