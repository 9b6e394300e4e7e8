#!/usr/bin/env bash
# Sets up, builds Release with the benchmarks, generates the documents, runs every benchmark and
# prints the table: median throughputs, the ratios ours / peer against their goals, the cost per
# object of the scaling series, the peak memory of scene_deserialize, and the MQTT bridge through
# a local mosquitto next to raw payloads (scene_bench_mqtt, which also runs alone:
# build/bench/bench/scene_bench_mqtt [FRAMES_TYPICAL [FRAMES_BUSY]]), a fleet of simulated
# cameras through one mosquitto and a three-node NATS cluster (scene_bench_fleet [FRAMES]), the Python module
# against ElementTree and its C calls (bench/python_bench.py BUILD_DIR also runs alone), the
# history store, and the GStreamer plugin's elements on 1080p video (scene_bench_gst).
# Usage: scripts/bench.sh [Google Benchmark flags, e.g. --benchmark_filter=Serialize]
# Environment: LIBSCENE_BENCH_REPETITIONS (default 9), LIBSCENE_BENCH_MIN_TIME (seconds, 0.1),
# LIBSCENE_BENCH_CPU (a core to pin the run to, default none).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build/bench
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIBSCENE_BUILD_BENCHMARKS=ON \
  -DLIBSCENE_BUILD_TESTS=OFF > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
python_targets=()
grep -q libscene_python "$build/build.ninja" && python_targets=(libscene_python scene_bench_python_c)
cmake --build "$build" --target scene_bench scene_bench_memory scene_bench_ring bench_docs \
  scene_bench_mqtt scene_bench_fleet scene_bench_rtsp scene_bench_history scene_bench_gst "${python_targets[@]}"

pin=()
[ -n "${LIBSCENE_BENCH_CPU:-}" ] && pin=(taskset -c "$LIBSCENE_BENCH_CPU")
echo "bench: running (console output in $build/bench.txt)"
"${pin[@]}" "$build/bench/scene_bench" \
  --benchmark_repetitions="${LIBSCENE_BENCH_REPETITIONS:-9}" \
  --benchmark_min_time="${LIBSCENE_BENCH_MIN_TIME:-0.1}" \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_out="$build/bench.json" --benchmark_out_format=json "$@" > "$build/bench.txt"
python3 bench/report.py "$build/bench.json"
echo
"${pin[@]}" "$build/bench/scene_bench_memory" || [ $? -eq 3 ]
echo
"${pin[@]}" "$build/bench/scene_bench_mqtt"
echo
# A fleet of 10, 100 and 1000 simulated cameras through one mosquitto and a NATS cluster.
"${pin[@]}" "$build/bench/scene_bench_fleet"
echo
# The RTSP path, ring to ring through scenetool serve and subscribe: with the default MTU, and
# with packets as large as RTSP's interleaved TCP carries; beside the MQTT table above.
"${pin[@]}" "$build/bench/scene_bench_rtsp"
"${pin[@]}" "$build/bench/scene_bench_rtsp" 20000 2000 60000 | sed -n 3,4p
# The frame ring against its peers, each side with a consumer process; prints its own table.
"${pin[@]}" "$build/bench/scene_bench_ring" --benchmark_repetitions="${LIBSCENE_BENCH_RING_REPETITIONS:-5}" \
  > "$build/bench_ring.txt"
sed -n '/^scene /,$p' "$build/bench_ring.txt"
# The Python module against ElementTree and against its C calls alone, with Debian's interpreter.
if [ ${#python_targets[@]} -gt 0 ]; then
  echo
  "${pin[@]}" /usr/bin/python3 bench/python_bench.py "$build"
fi
# The history store on a recorded day (LIBSCENE_BENCH_HISTORY_FRAMES, default 2,592,000: a day at
# 30 frames per second); prints its own table.
"${pin[@]}" "$build/bench/scene_bench_history" --frames="${LIBSCENE_BENCH_HISTORY_FRAMES:-2592000}" \
  > "$build/bench_history.txt"
sed -n '/^history: /,$p' "$build/bench_history.txt"
# The GStreamer plugin on 1080p video; prints its own table.
"${pin[@]}" "$build/bench/scene_bench_gst" > "$build/bench_gst.txt"
sed -n '/^1080p /,$p' "$build/bench_gst.txt"
