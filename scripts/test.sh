#!/usr/bin/env bash
# Sets up, builds and runs every test stage in scripts/stages/, in the order of their names:
# the suite with g++ (also with slice debugging), the suite under sanitizers with clang, and the
# further stages (fuzzing, installation, ...).
# Usage: scripts/test.sh [stage ...]   a stage is a file name without number and suffix, e.g. asan
set -euo pipefail
cd "$(dirname "$0")/.."
export LIBSCENE_ROOT=$PWD
export LIBSCENE_JOBS=${LIBSCENE_JOBS:-$(nproc)}

# A failed run ends with a line that names the stage it failed in.
current=setup
trap 'status=$?; [ $status -eq 0 ] || [ -z "$current" ] ||
  echo "test.sh: FAILED in stage $current (exit $status); run it alone: bash scripts/test.sh $current" >&2' EXIT

bash scripts/setup.sh
source scripts/stages/lib.sh
current=

wanted=("$@")
ran=()
for file in scripts/stages/[0-9]*.sh; do
  name=$(basename "$file" .sh)
  name=${name#*-}
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " =~ " $name " ]]; then
    continue
  fi
  echo "=== stage $name"
  current=$name
  (source "$file")
  current=
  ran+=("$name")
done
[ ${#ran[@]} -gt 0 ] || { echo "test.sh: no stage named ${wanted[*]}"; exit 2; }
echo "test.sh: all stages passed (${ran[*]})"
