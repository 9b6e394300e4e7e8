# Builds the benchmarks and their peers (Release, warnings as errors); they are never run here.
set -euo pipefail
configure_build build/ci-bench -DCMAKE_BUILD_TYPE=Release -DLIBSCENE_BUILD_BENCHMARKS=ON \
  -DLIBSCENE_BUILD_TESTS=OFF -DLIBSCENE_BUILD_TOOLS=OFF -DLIBSCENE_BUILD_EXAMPLES=OFF
