# clang-tidy with the checks of .clang-tidy on the library, its integrations and scenetool: every source in the
# compile commands of a clang configuration without tests, examples, fuzzers and benchmarks; any
# finding fails the stage. Then the style of .clang-format over every C and C++ source of the tree
# (the copied reference reader under fuzz/reference/ excepted).
set -euo pipefail
dir=build/ci-lint
mkdir -p build
cmake -S "$LIBSCENE_ROOT" -B "$dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLIBSCENE_BUILD_TESTS=OFF \
  -DLIBSCENE_BUILD_EXAMPLES=OFF > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }

cd "$LIBSCENE_ROOT"
sources=$(grep -c '"file":' "$dir/compile_commands.json")
run-clang-tidy -p "$dir" -j "$LIBSCENE_JOBS" -quiet > "$dir/clang-tidy.log" 2>&1 ||
  {
    grep -E -A4 '(warning|error):' "$dir/clang-tidy.log" | head -n 200
    echo "lint: clang-tidy found the above"
    exit 1
  }
echo "lint: clang-tidy clean on $sources files"

# The style check; LIBSCENE_FORMAT_CHECK=0 leaves it out (a local run with another clang-format).
if [ "${LIBSCENE_FORMAT_CHECK:-1}" = 1 ]; then
  mapfile -t all < <(find area bench examples fuzz gst history include mqtt onvif platform python ring rtsp \
    scene scene_xml tests tools xml -path fuzz/reference -prune -o \( -name '*.cc' -o -name '*.hh' \
    -o -name '*.h' -o -name '*.hpp' -o -name '*.c' \) -print | sort)
  clang-format --dry-run -Werror "${all[@]}"
  echo "lint: ${#all[@]} files in the style of .clang-format"
fi
