# The unit suites and the fuzz corpus replays under valgrind memcheck, with G_SLICE=always-malloc
# so that every slice block is a malloc block that memcheck follows: no error and no definite
# leak. Tests that move hundreds of megabytes (the large hostile documents, a text beyond 2 GiB)
# are left to the sanitizer stage, where they take seconds instead of many minutes; the suites
# run in parallel. The probes that race a writing thread against a reader are left out too:
# valgrind runs one thread at a time, so the race they look for never happens there.
set -euo pipefail
dir=build/ci-gcc
configure_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
logs=$dir/valgrind
rm -rf "$logs" && mkdir -p "$logs"

skip='*Large.*:XmlPrint.TextBeyondInt32MaxFails:AreaSharedMemory.*'
runs=()
# Every suite that tests/CMakeLists.txt lists, but those that mostly run other programs (xmllint,
# scenetool, the MQTT broker), which memcheck would not follow, and the GStreamer plugin's, whose
# pipelines the sanitizer stage covers in seconds where memcheck takes minutes; of the ring's
# suite, the cases in one process.
for binary in "$dir"/tests/test_*; do
  suite=$(basename "$binary")
  [ -f "$binary" ] && [ -x "$binary" ] || continue
  case $suite in
    test_schema | test_scenetool | test_mqtt | test_mqtt_cluster | test_gst | test_rtsp | test_history_tool) ;;
    test_ring) runs+=("$suite|$binary --gtest_filter=-*ManyConsumerProcesses*:*ProducerKilled*:*Unprivileged*:*Threads*") ;;
    test_c_api) runs+=("$suite|$binary") ;;
    *) runs+=("$suite|$binary --gtest_filter=-$skip") ;;
  esac
done
for replay in "$dir"/fuzz/replay_*; do
  name=$(basename "$replay")
  runs+=("$name|$replay $LIBSCENE_ROOT/fuzz/corpus/${name#replay_}")
done

run_one() {
  local name=${1%%|*} command=${1#*|}
  # shellcheck disable=SC2086
  if G_SLICE=always-malloc valgrind --quiet --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=30 \
      $command > "$logs/$name.log" 2>&1; then
    echo "valgrind: $name clean"
  else
    echo "valgrind: $name FAILED"; tail -n 60 "$logs/$name.log"; return 1
  fi
}
export -f run_one
export logs
printf '%s\n' "${runs[@]}" | xargs -d '\n' -P "$LIBSCENE_JOBS" -I{} bash -c 'run_one "$1"' _ {}
