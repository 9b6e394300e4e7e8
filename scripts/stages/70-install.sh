# Installs into a temporary prefix, removes the build tree, and builds consumers against the
# installed copy only: the C examples with pkg-config, the C++ example with find_package. Then
# runs them, the installed scenetool and the installed schema on what they produce.
set -euo pipefail
build=$LIBSCENE_ROOT/build/ci-install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DLIBSCENE_BUILD_TESTS=OFF \
  -DLIBSCENE_BUILD_EXAMPLES=OFF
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
ldd "$work/consumer" | grep -q "$prefix/lib/libscene.so.0" ||
  { echo "install: the consumer does not use the installed library"; ldd "$work/consumer"; exit 1; }
(cd "$work" && ./producer frame.xml frame.area && ./consumer frame.xml && ./consumer frame.area)

echo "--- C++ consumer with find_package(libscene)"
cmake -S "$LIBSCENE_ROOT/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > "$work/examples.configure.log" ||
  { cat "$work/examples.configure.log"; exit 1; }
cmake --build "$work/examples" --target scene_roundtrip
"$work/examples/scene_roundtrip"

echo "--- the installed scenetool and schema"
unset LD_LIBRARY_PATH  # the tool finds its library beside it
"$prefix/bin/scenetool" validate "$work/frame.xml"
"$prefix/bin/scenetool" demo > /dev/null
xmllint --noout --schema "$prefix/share/libscene/vanu.xsd" "$work/frame.xml"
"$prefix/bin/scenetool" convert "$work/frame.xml" "$work/frame.onvif" --to onvif --image 704x576
xmllint --noout --schema "$prefix/share/libscene/onvif-subset.xsd" "$work/frame.onvif"
