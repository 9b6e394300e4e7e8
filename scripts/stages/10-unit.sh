# The whole suite with g++, then again with G_SLICE=debug-blocks so that a slice block released
# with a wrong size aborts.
set -euo pipefail
configure_build build/ci-gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
run_ctest build/ci-gcc
echo "--- again with G_SLICE=debug-blocks"
G_SLICE=debug-blocks run_ctest build/ci-gcc
