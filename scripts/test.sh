#!/usr/bin/env bash
# Sets up, builds and runs every test: the suite with g++, again with slice debugging, the whole
# suite under AddressSanitizer and UndefinedBehaviorSanitizer with clang, and the further stages.
# Usage: scripts/test.sh [stage ...]   (default: all stages)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

configure() { # dir, cmake options...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DLIBSCENE_WERROR=ON "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

run_ctest() { # dir, extra ctest options...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

stage_unit() {
  echo "== unit tests (g++)"
  configure build/ci-gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
  run_ctest build/ci-gcc
  echo "== unit tests with G_SLICE=debug-blocks (a block released with a wrong size aborts)"
  G_SLICE=debug-blocks run_ctest build/ci-gcc
}

stage_asan() {
  echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
  configure build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLIBSCENE_SANITIZE=address,undefined
  G_SLICE=always-malloc ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build/ci-asan
}

all_stages=(unit asan)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
mkdir -p build
for s in "${stages[@]}"; do
  "stage_$s"
done
echo "test.sh: all stages passed (${stages[*]})"
