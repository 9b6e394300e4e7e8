#!/usr/bin/env bash
# Installs the Debian packages that a build needs, and does nothing when they are all present.
# Usage: scripts/setup.sh [library|demo|test]
#   library  what the library alone needs (cmake -DLIBSCENE_BUILD_TESTS=OFF
#            -DLIBSCENE_BUILD_TOOLS=OFF -DLIBSCENE_BUILD_EXAMPLES=OFF)
#   demo     the library, scenetool and the Python module (scripts/demo.sh)
#   test     everything: the tests, sanitizers, fuzzers, benchmarks and their peers, and the
#            decimal-comma locale of one test (the default; scripts/test.sh, scripts/bench.sh)
set -euo pipefail

# The library: a C and C++20 compiler, the build tools and GLib.
library=(g++ cmake ninja-build pkg-config libglib2.0-dev)
# scenetool adds json-glib and libmosquitto (its MQTT bridge), and SQLite for libscene-history
# (its record, query and replay; sqlite3 is the shell for looking into a recorded file).
tool=(libjson-glib-dev libmosquitto-dev libsqlite3-dev sqlite3)
# The Python module: Debian's interpreter with its headers, pybind11, and numpy for the arrays.
python=(python3 python3-dev pybind11-dev python3-numpy)
# What the README's tour uses beyond the tool: librsvg for render --png, jq for its JSON.
tour=(librsvg2-dev jq)
# The rest of a test run: GoogleTest, clang for the sanitizers and fuzzers, clang-tidy and
# clang-format for the lint stage, valgrind, xmllint and jq for checking output, librsvg for
# scenetool render --png and gdk-pixbuf for its test, pugixml for the reference reader of the
# tests, the benchmark peers, pytest for the Python suite and mypy's stubtest for its stubs;
# GStreamer and cairo for the plugin gstscene, with the system's own elements that its tests and
# benchmark use; gst-rtsp-server for scenetool serve --rtsp and subscribe rtsp://, with ffmpeg's
# ffprobe as the second client of their tests.
gstreamer=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good libcairo2-dev
  libgstrtspserver-1.0-dev ffmpeg)
packages=(
  "${library[@]}" "${tool[@]}" "${python[@]}" python3-pytest python3-mypy
  clang libclang-rt-14-dev clang-tidy clang-format python3
  libgtest-dev libgmock-dev libbenchmark-dev valgrind libxml2-utils jq
  librsvg2-dev librsvg2-bin libgdk-pixbuf-2.0-dev
  libpugixml-dev libexpat1-dev libtinyxml2-dev libxml2-dev libflatbuffers-dev flatbuffers-compiler
  libmosquitto-dev mosquitto mosquitto-clients openssl nats-server
  libzmq3-dev iceoryx libiceoryx-binding-c-dev
  "${gstreamer[@]}"
  locales
)
case ${1:-test} in
  library) packages=("${library[@]}") ;;
  demo) packages=("${library[@]}" "${tool[@]}" "${python[@]}" "${tour[@]}") ;;
  test) ;;
  *) echo "setup: usage: scripts/setup.sh [library|demo|test]" >&2; exit 2 ;;
esac

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# A decimal-comma locale, for the test that number texts are read whatever locale a program set.
ensure_comma_locale() {
  [ "${1:-test}" = test ] || return 0
  grep -qix 'de_DE\.utf-\?8' <<< "$(locale -a 2>/dev/null)" && return 0
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 ||
    echo "setup: could not make the de_DE.UTF-8 locale; the locale test will be skipped"
}

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  ensure_comma_locale "${1:-test}"
  exit 0
fi
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_comma_locale "${1:-test}"
