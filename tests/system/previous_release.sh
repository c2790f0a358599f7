#!/bin/sh
# Builds the station and the registry's tool of an earlier release (a git
# tag of this checkout) once, into the build tree, for the upgrade test:
# later runs find them built and return at once. Without git or the tag (a
# source tarball, a shallow clone) it says so and the test is skipped.
#   previous_release.sh SOURCE_DIR OUT_DIR TAG
set -eu
src=$1
out=$2
tag=$3
if [ -x "$out/bin/teevend" ] && [ -x "$out/bin/teevend-registry" ]; then
  exit 0
fi
# Only a checkout of its own has the history: a copy of the tree (the
# package's build, in a folder of another checkout) skips the test.
if [ ! -e "$src/.git" ]; then
  echo "$src is no git checkout: the upgrade test is skipped" >&2
  exit 77
fi
# The tag, or the commit packaging/releases gives for its version (a clone
# of the branch alone has the commits, not always the tags).
if ! git -C "$src" rev-parse -q --verify "refs/tags/$tag" >/dev/null 2>&1; then
  commit=$(awk -v v="${tag#v}" '$1 == v { print $2 }' "$src/packaging/releases" 2>/dev/null)
  if [ -z "$commit" ] || ! git -C "$src" rev-parse -q --verify "$commit^{commit}" >/dev/null 2>&1; then
    echo "no tag $tag nor its commit in $src: the upgrade test is skipped" >&2
    exit 77
  fi
  tag=$commit
fi
rm -rf "$out"
mkdir -p "$out/src" "$out/bin"
git -C "$src" archive "$tag" | tar -x -C "$out/src"
cmake -S "$out/src" -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  >"$out/configure.log"
cmake --build "$out/build" --target teevend teevend-registry -j "${TEEVEND_BUILD_JOBS:-2}" \
  >"$out/build.log"
cp "$out/build/teevend" "$out/build/teevend-registry" "$out/bin/"
rm -rf "$out/src"
