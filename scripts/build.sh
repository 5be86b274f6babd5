#!/usr/bin/env bash
# Configures and builds one CMake preset (default: "default"), all of it or
# only the named targets.
#   scripts/build.sh [default|asan|tsan|...] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
