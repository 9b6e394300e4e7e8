# Every fuzz target for 60 seconds under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, all at once, each from a copy of its seed corpus and with its
# dictionary. Any crash, leak, timeout or out-of-memory fails the stage; its input is kept in
# build/ci-fuzz/artifacts/ (commit it under fuzz/corpus/TARGET/ as a reproducer once fixed).
set -euo pipefail
dir=build/ci-fuzz
mkdir -p build
cmake -S "$LIBSCENE_ROOT" -B "$dir" -G Ninja -DLIBSCENE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLIBSCENE_BUILD_FUZZERS=ON \
  -DLIBSCENE_BUILD_TESTS=OFF -DLIBSCENE_BUILD_TOOLS=OFF -DLIBSCENE_BUILD_EXAMPLES=OFF \
  > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$LIBSCENE_JOBS" --target fuzzers

seconds=${LIBSCENE_FUZZ_SECONDS:-60}
work=$dir/run
rm -rf "$work" && mkdir -p "$work" "$dir/artifacts"
dictionary() {
  case $1 in
    xml_reader | xml_roundtrip | xml_differential) echo scene_xml.dict ;;
    xmlnode_expat) echo xml.dict ;;
    area_sized) echo area.dict ;;
    onvif_reader) echo onvif.dict ;;
    *) echo "$1.dict" ;;
  esac
}

# The targets of fuzz/CMakeLists.txt: every libFuzzer binary the build made.
targets=()
for binary in "$dir"/fuzz/fuzz_*; do
  [ -f "$binary" ] && [ -x "$binary" ] && targets+=("${binary##*/fuzz_}")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target was built"; exit 1; }
pids=()
for name in "${targets[@]}"; do
  mkdir -p "$work/$name"
  cp "$LIBSCENE_ROOT/fuzz/corpus/$name/"* "$work/$name/"
  G_SLICE=always-malloc "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
    -dict="$LIBSCENE_ROOT/fuzz/dict/$(dictionary "$name")" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$name-" "$work/$name" > "$work/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-15s %12s %8s %8s\n' target executions seeds corpus
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
  printf '%-15s %12s %8s %8s\n' "$name" "${runs:-?}" "$(ls "$LIBSCENE_ROOT/fuzz/corpus/$name" | wc -l)" \
    "$(ls "$work/$name" | wc -l)"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name failed with status $status"
    grep -v '^#[0-9]' "$work/$name.log" | tail -n 80
    failed=1
  fi
done
[ "$failed" -eq 0 ]
echo "fuzz: every target ran ${seconds}s without a finding"
