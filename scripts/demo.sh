#!/usr/bin/env bash
# Installs what the demo needs (scripts/setup.sh demo: the packages of the library, scenetool and
# the Python module, nothing of the tests), builds libscene, scenetool and the Python module, and
# runs the demo: one frame on its way from a producer to a consumer, through scene XML and a
# scene area. Its last line says how to import the Python module from the build.
# Usage: scripts/demo.sh [scenetool demo options, e.g. --xml FILE --area FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
mkdir -p build
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIBSCENE_BUILD_TESTS=OFF \
  -DLIBSCENE_BUILD_EXAMPLES=OFF > build/demo.configure.log 2>&1 ||
  { cat build/demo.configure.log; exit 1; }
# Half the cores unless LIBSCENE_JOBS says otherwise: the machine stays usable while it builds.
jobs=${LIBSCENE_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
cmake --build build/demo -j "$jobs" --target scenetool libscene_python > build/demo.build.log 2>&1 ||
  { cat build/demo.build.log; exit 1; }
build/demo/tools/scenetool demo "$@"
echo
echo "Python: PYTHONPATH=$PWD/build/demo/python /usr/bin/python3 -c 'import libscene'"
