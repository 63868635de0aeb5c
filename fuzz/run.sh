#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR TARGET SECONDS: runs one libFuzzer target for
# SECONDS on a temporary copy of its seed corpus fuzz/corpus/TARGET (the
# repository is not modified). A finding is written to BUILD_DIR/findings/
# and makes the script exit non-zero.
set -euo pipefail
build=$1 target=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/fuzz/$target
[ -x "$bin" ] || { echo "fuzz/run.sh: $bin not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tavirel-$target.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/findings"
if [ -d "$here/corpus/$target" ]; then
  cp -R "$here/corpus/$target/." "$work/corpus/"
fi
echo "fuzz/run.sh: $target for ${seconds}s, $(ls "$work/corpus" | wc -l) seeds"
set +e +o pipefail
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=4096 -print_final_stats=1 \
       -artifact_prefix="$build/findings/$target-" "$work/corpus" 2>&1 |
  grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse)|^\s+NEW_FUNC'
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || echo "fuzz/run.sh: $target found a fault (exit $status)" >&2
exit "$status"
