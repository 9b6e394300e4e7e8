# The suite of scenes and areas shared between threads under ThreadSanitizer: references taken
# and dropped from many threads, many threads serialising one scene and reading one area; the
# frame ring's hand-over between a producer thread and consumer threads, and its waiters woken
# without loss; the MQTT bridge (scenetool publish and subscribe, whose network, reader and
# worker threads share the queue), run by its suite against a real broker, and the bridge
# library's ordered pool on its own; and scenetool record's subscriber handing scenes to its
# recording loop.
# G_SLICE=always-malloc routes slice blocks through malloc, whose locking ThreadSanitizer knows.
set -euo pipefail
dir=build/ci-tsan
mkdir -p build
cmake -S "$LIBSCENE_ROOT" -B "$dir" -G Ninja -DLIBSCENE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLIBSCENE_SANITIZE=thread \
  > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$LIBSCENE_JOBS" --target test_threads test_ring test_mqtt test_mqtt_bridge \
  test_history_tool
G_SLICE=always-malloc TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$dir/tests/test_threads"
G_SLICE=always-malloc TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$dir/tests/test_ring" \
  --gtest_filter='RingTest.ThreadsGetExactFrames:RingTest.WaitersAreWokenWithoutLoss'
G_SLICE=always-malloc TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$dir/tests/test_mqtt"
G_SLICE=always-malloc TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$dir/tests/test_mqtt_bridge"
# scenetool record's subscriber threads hand scenes to its recording loop.
G_SLICE=always-malloc TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$dir/tests/test_history_tool" \
  --gtest_filter=*Mqtt*
