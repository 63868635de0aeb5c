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

need g++ have g++
need make have make
need r-base-core have Rscript
# Building the R package builds its vignette: knitr, rmarkdown, pandoc.
need r-cran-knitr rpkg knitr
need r-cran-rmarkdown rpkg rmarkdown
need pandoc have pandoc
if [ "${1:-}" = r ]; then
  need r-cran-testthat rpkg testthat
elif [ "${1:-}" != demo ]; then
  need cmake have cmake
  need clang have clang++
  need libgtest-dev hasfile /usr/include/gtest/gtest.h
  need libbenchmark-dev hasfile /usr/include/benchmark/benchmark.h
  need libclang-rt-14-dev bash -c 'ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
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
