# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, built with clang (which
# also shows that clang++ builds it warning-free), with G_SLICE=always-malloc so leaks are seen.
set -euo pipefail
configure_build build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLIBSCENE_SANITIZE=address,undefined
G_SLICE=always-malloc ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build/ci-asan
