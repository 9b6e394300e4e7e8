#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the tools and the benchmarks need, and
# the decimal-comma locale of one test.
# Does nothing when they are all present.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config python3
  libglib2.0-dev libpugixml-dev libjson-glib-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind libxml2-utils jq
  libexpat1-dev libtinyxml2-dev libxml2-dev libflatbuffers-dev flatbuffers-compiler
  libmosquitto-dev mosquitto mosquitto-clients
  locales
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# A decimal-comma locale, for the test that number texts are read whatever locale a program set.
ensure_comma_locale() {
  locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8' && return 0
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 ||
    echo "setup: could not make the de_DE.UTF-8 locale; the locale test will be skipped"
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  ensure_comma_locale
  exit 0
fi
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_comma_locale
