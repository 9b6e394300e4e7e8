# Installs into a temporary prefix, removes the build tree, and builds consumers against the
# installed copy only: the C examples with pkg-config, the C++ example with find_package, the
# README's C and C++ blocks as written, and its find_package lines with the compiler's default
# standard. Then runs them, the installed scenetool and the installed schema on what they
# produce. The build does without GoogleTest and pugixml (a reference of the tests and a peer of
# the benchmarks), as a library-only build must.
set -euo pipefail
build=$LIBSCENE_ROOT/build/ci-install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DLIBSCENE_BUILD_TESTS=OFF \
  -DLIBSCENE_BUILD_EXAMPLES=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_pugixml=ON
cmake --install "$build" --prefix "$prefix" > "$build.install.log"
rm -rf "$build"

echo "--- C consumers with pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a flags <<< "$(pkg-config --cflags --libs libscene)"
for example in producer consumer; do
  cc -std=c99 -pedantic -Wall -Wextra -Werror "$LIBSCENE_ROOT/examples/$example.c" "${flags[@]}" -lm \
    -o "$work/$example"
done
export LD_LIBRARY_PATH=$prefix/lib
# Captured first: grep -q would stop reading early, and ldd's broken pipe fail the pipeline.
libraries=$(ldd "$work/consumer")
grep -q "$prefix/lib/libscene.so.0" <<< "$libraries" ||
  { echo "install: the consumer does not use the installed library"; echo "$libraries"; exit 1; }
(cd "$work" && ./producer frame.xml frame.area && ./consumer frame.xml && ./consumer frame.area)

echo "--- the README's C blocks, as one program"
readme_code() { python3 "$LIBSCENE_ROOT/scripts/readme_code.py" "$LIBSCENE_ROOT/README.md" "$1"; }
# Built only: its ring loop would wait on a ring /cam0 that somebody else may have made.
# The history block links libscene-history, found through its own pkg-config file.
readme_code c > "$work/readme.c"
read -r -a history_flags <<< "$(pkg-config --cflags --libs libscene-history)"
cc -std=c99 -pedantic -Wall -Wextra -Werror "$work/readme.c" "${history_flags[@]}" -o "$work/readme_c"

echo "--- C++ consumer with find_package(libscene)"
cmake -S "$LIBSCENE_ROOT/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > "$work/examples.configure.log" ||
  { cat "$work/examples.configure.log"; exit 1; }
cmake --build "$work/examples" --target scene_roundtrip
"$work/examples/scene_roundtrip"

echo "--- the README's find_package lines and C++ blocks, with the compiler's default C++ standard"
mkdir "$work/readme"
{
  printf 'cmake_minimum_required(VERSION 3.22)\nproject(app LANGUAGES C CXX)\n'
  printf 'add_executable(app app.cc)\nadd_executable(readme readme.cc)\n'
  readme_code cmake
  readme_code cmake | sed 's/target_link_libraries(app /target_link_libraries(readme /'
} > "$work/readme/CMakeLists.txt"
readme_code cpp > "$work/readme/readme.cc"
cat > "$work/readme/app.cc" <<'EOF'
#include <libscene/scene.hpp>
#include <cstdio>
int main() {
  auto scene = libscene::Scene::create(8);
  scene->add_object(1)->set_box({10 << 8, 20 << 8, 12 << 8, 40 << 8});
  for (libscene::Object object : scene->objects())
    if (auto box = object.box()) std::printf("%d at %g\n", object.id(), scene->real(box->x));
  return scene->fixed<int16_t>(128.0) ? 1 : 0;  // 128 does not fit 16 bits at F = 8
}
EOF
cmake -S "$work/readme" -B "$work/readme/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  > "$work/readme.configure.log" || { cat "$work/readme.configure.log"; exit 1; }
cmake --build "$work/readme/build" > "$work/readme.build.log" ||
  { cat "$work/readme.build.log"; exit 1; }
[ "$(LD_LIBRARY_PATH=$prefix/lib "$work/readme/build/app")" = "1 at 10" ]
[ "$(LD_LIBRARY_PATH=$prefix/lib "$work/readme/build/readme")" = $'1 at 10\nperson 1, Human' ]

echo "--- scene.hpp below C++20 stops with one clear line"
if echo '#include <libscene/scene.hpp>' |
    c++ -std=c++17 -fsyntax-only -I"$prefix/include" -x c++ - 2> "$work/cxx17.log"; then
  echo "install: scene.hpp compiled as C++17"; exit 1
fi
grep -q 'error: #error "libscene/scene.hpp needs C++20' "$work/cxx17.log" ||
  { cat "$work/cxx17.log"; exit 1; }
[ "$(grep -c 'error:' "$work/cxx17.log")" -eq 1 ] || { cat "$work/cxx17.log"; exit 1; }

echo "--- the installed scenetool and schema"
unset LD_LIBRARY_PATH  # the tool finds its library beside it
"$prefix/bin/scenetool" validate "$work/frame.xml"
"$prefix/bin/scenetool" demo > /dev/null
xmllint --noout --schema "$prefix/share/libscene/vanu.xsd" "$work/frame.xml"
"$prefix/bin/scenetool" convert "$work/frame.xml" "$work/frame.onvif" --to onvif --image 704x576
xmllint --noout --schema "$prefix/share/libscene/onvif-subset.xsd" "$work/frame.onvif"

echo "--- the README's scenetool tour and ring walk, as written, with the installed scenetool"
python3 "$LIBSCENE_ROOT/scripts/readme_commands.py" "$LIBSCENE_ROOT/README.md" "$prefix/bin"

echo "--- the Python module from the prefix's own site-packages, and the README's Python blocks"
site=$(/usr/bin/python3 -c 'import sys, sysconfig
print(sysconfig.get_path("platlib", "posix_prefix", vars={"base": sys.argv[1], "platbase": sys.argv[1]}))' \
  "$prefix")
for file in libscene.pyi libscene-stubs/__init__.pyi; do
  [ -f "$site/$file" ] || { echo "install: $site/$file is not installed"; exit 1; }
done
# The module finds the library of its prefix by its runpath, without LD_LIBRARY_PATH.
module=$(cd "$work" && PYTHONPATH=$site /usr/bin/python3 -c 'import libscene; print(libscene.__file__)')
library=$(cd "$work" && PYTHONPATH=$site /usr/bin/python3 -c 'import libscene
print(next(l.split()[-1] for l in open("/proc/self/maps") if "/libscene.so" in l))')
[ "$(dirname "$(realpath "$module")")" = "$(realpath "$site")" ] ||
  { echo "install: Python imported $module"; exit 1; }
[ "$(realpath "$library")" = "$(realpath "$prefix/lib/libscene.so.0")" ] ||
  { echo "install: the Python module loaded $library"; exit 1; }
# The README's blocks, on a ring of their own.
readme_code python | sed "s|/cam0|/libscene-install-$$|g" > "$work/readme.py"
(cd "$work" && PYTHONPATH=$site /usr/bin/python3 readme.py) > "$work/readme.py.out" ||
  { cat "$work/readme.py.out"; exit 1; }
grep -q "Human" "$work/readme.py.out" || { echo "install: the README's consumer saw no frame"; exit 1; }

echo "--- the manual page and the bash completion"
for file in share/man/man1/scenetool.1 share/bash-completion/completions/scenetool \
    share/doc/libscene/LICENSE; do
  [ -f "$prefix/$file" ] || { echo "install: $file is not installed"; exit 1; }
done
manual=$(MANWIDTH=100 man -l "$prefix/share/man/man1/scenetool.1" 2> "$work/man.log")
[ ! -s "$work/man.log" ] || { cat "$work/man.log"; exit 1; }
# Every command of the tool is described in its manual page.
for command in $("$prefix/bin/scenetool" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'); do
  grep -qE "^ {7}$command( |$)" <<< "$manual" ||
    { echo "install: doc/scenetool.1 describes no command $command"; exit 1; }
done
completed=$(bash -c 'source "$1/share/bash-completion/completions/scenetool"
  COMP_WORDS=("$1/bin/scenetool" convert --no-); COMP_CWORD=2; _scenetool; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$1/bin/scenetool" ren); COMP_CWORD=1; _scenetool; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$1/bin/scenetool" convert in out --to a); COMP_CWORD=5; _scenetool
  echo "${COMPREPLY[*]}"' _ "$prefix")
[ "$completed" = $'--no-box --no-classes --no-polygon --no-velocity\nrender\narea' ] ||
  { echo "install: the completion gave: $completed"; exit 1; }
loaded=$("$prefix/bin/scenetool" --version | sed -n 's/^libscene .* (\(.*\))$/\1/p')
[ "$(realpath "$loaded")" = "$(realpath "$prefix/lib/libscene.so.0")" ] ||
  { echo "install: scenetool loads another library"; "$prefix/bin/scenetool" --version; exit 1; }

echo "--- the installed GStreamer plugin, found from the prefix alone"
plugin=$prefix/lib/gstreamer-1.0/libgstscene.so
if [ -f "$plugin" ]; then
  # A registry of its own and no system plugins: the run neither touches the user's registry
  # nor scans every plugin of the machine.
  mkdir "$work/no-plugins"
  inspected=$(GST_REGISTRY_1_0=$work/gst-registry.bin GST_PLUGIN_SYSTEM_PATH_1_0=$work/no-plugins \
    GST_PLUGIN_PATH_1_0=$prefix/lib/gstreamer-1.0 gst-inspect-1.0 sceneattach 2>&1) ||
    { echo "$inspected"; exit 1; }
  grep -q "$plugin" <<< "$inspected" ||
    { echo "install: gst-inspect-1.0 found another sceneattach"; echo "$inspected"; exit 1; }
else
  echo "install: no plugin in the prefix (the build found no GStreamer)"
fi
