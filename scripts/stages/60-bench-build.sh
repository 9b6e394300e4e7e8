# Builds the benchmarks and their peers (Release, warnings as errors); only the history store's
# runs, at a small size.
set -euo pipefail
configure_build build/ci-bench -DCMAKE_BUILD_TYPE=Release -DLIBSCENE_BUILD_BENCHMARKS=ON \
  -DLIBSCENE_BUILD_TESTS=OFF -DLIBSCENE_BUILD_TOOLS=OFF -DLIBSCENE_BUILD_EXAMPLES=OFF
# The history store's benchmark alone runs, at a small size (a few seconds): it also checks that
# its indexed search and its full scan agree.
if [ -x build/ci-bench/bench/scene_bench_history ]; then
  build/ci-bench/bench/scene_bench_history --frames=6000 --benchmark_min_time=0.01 \
    > build/ci-bench/bench_history.txt || { cat build/ci-bench/bench_history.txt; exit 1; }
  sed -n '/^history: /,$p' build/ci-bench/bench_history.txt
fi
