#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz": clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz) and runs each for a bounded time,
# starting from its seed corpus in tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 30 (or $FUZZ_SECONDS); TARGET names such as
# "handshake" pick targets (default: all). The seed corpus is copied to a
# temporary directory, so the repository is left as it was. Inputs that crash,
# leak or hang are kept in build-fuzz/fuzz-artifacts/; the script then exits 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-30}}
[[ $# -gt 0 ]] && shift
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=()
  for dir in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

cd "$root"
CC=clang CXX=clang++ cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}"

build="$root/build-fuzz/tests/fuzz"
artifacts="$root/build-fuzz/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for target in "${targets[@]}"; do
  program="$build/${target}_fuzz"
  if [[ ! -x $program ]]; then
    echo "fuzz.sh: no fuzz target named $target" >&2
    exit 2
  fi
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp -R "$root/tests/fuzz/corpus/$target/." "$corpus/"
  echo "== $target: ${seconds}s"
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$target-" "$corpus" >"$work/$target.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
  else
    echo "fuzz.sh: $target failed; its output:" >&2
    tail -n 60 "$work/$target.log" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz.sh: crashes or hangs in: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzz.sh: every target ran ${seconds}s without a finding"
