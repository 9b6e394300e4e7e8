#!/usr/bin/env bash
# Installs what the demo needs (scripts/setup.sh demo: the library's and scenetool's packages,
# nothing of the tests), builds libscene and scenetool, and runs the demo: one frame on its way
# from a producer to a consumer, through scene XML and a scene area.
# Usage: scripts/demo.sh [scenetool demo options, e.g. --xml FILE --area FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
mkdir -p build
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIBSCENE_BUILD_TESTS=OFF \
  -DLIBSCENE_BUILD_EXAMPLES=OFF > build/demo.configure.log 2>&1 ||
  { cat build/demo.configure.log; exit 1; }
cmake --build build/demo --target scenetool > build/demo.build.log 2>&1 ||
  { cat build/demo.build.log; exit 1; }
exec build/demo/tools/scenetool demo "$@"
