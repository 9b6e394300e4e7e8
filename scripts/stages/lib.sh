# Helpers for the test stages; sourced by scripts/test.sh.

# configure_build DIR [cmake options...]: configures (warnings are errors) and builds DIR.
configure_build() {
  local dir=$1; shift
  mkdir -p "$(dirname "$dir")"
  cmake -S "$LIBSCENE_ROOT" -B "$dir" -G Ninja -DLIBSCENE_WERROR=ON "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$LIBSCENE_JOBS"
}

# run_ctest DIR [ctest options...]
run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$LIBSCENE_JOBS" "$@"
}
