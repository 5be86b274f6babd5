#!/usr/bin/env bash
# Everything from a fresh machine: installs the Debian packages, builds the
# normal and sanitizer builds and runs every test in each, runs each fuzz
# target for a bounded time (FUZZ_SECONDS, default 30), and builds and checks
# the Debian package. Exit status 0 only when all of it passed.
#   scripts/test.sh                      all of it
#   scripts/test.sh default asan ...     only those steps (default, asan, tsan,
#                                        fuzz, package)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=("$@")
((${#presets[@]})) || presets=(default asan tsan fuzz package)
jobs=$(nproc)
passed=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
# ThreadSanitizer runs only the tests labelled concurrent: build just those.
tsan_targets=(platform_test tunneld_unit_test relay_program_test catalog_program_test tunneld_program_test)
for preset in "${presets[@]}"; do
  case $preset in
    fuzz) echo "=== fuzz"; scripts/fuzz.sh "${FUZZ_SECONDS:-30}"; passed=$((passed + 1)); continue ;;
    package) echo "=== package"; scripts/package-test.sh; passed=$((passed + 1)); continue ;;
  esac
  echo "=== build: $preset"
  if [[ $preset == tsan ]]; then
    scripts/build.sh "$preset" "${tsan_targets[@]}"
  else
    scripts/build.sh "$preset"
  fi
  echo "=== test: $preset"
  # The sanitizers' own checks end a program with a clear report instead of
  # letting it run on in a corrupted state.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --preset "$preset" -j "$jobs" --timeout 300 | tee "$summary"
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$summary")
  passed=$((passed + ${count:-0}))
done
# A failure above has already ended the script with a non-zero status.
echo "summary: $passed passed, 0 failed"
