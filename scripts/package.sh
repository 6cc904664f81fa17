#!/usr/bin/env bash
# Builds the release binary for an architecture and makes its Debian packages: the service,
# device-monitoring-logic_<version>_<arch>.deb, and its debug symbols,
# device-monitoring-logic-dbgsym_<version>_<arch>.ddeb.
#   scripts/package.sh [amd64|arm64]      (default amd64)
# Installs what is missing first (for arm64: the cross compiler, qemu-user and the arm64
# libraries). Builds in the tree scripts/test.sh uses for the architecture (build/release,
# build/arm64), with the same flags (scripts/configure.sh); a tree made here builds no tests.
# The last line printed is the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-amd64}
case $arch in
  amd64) dir=build/release deps=() ;;
  arm64) dir=build/arm64 deps=(arm64) ;;
  *) echo "usage: scripts/package.sh [amd64|arm64]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh "${deps[@]}"
fresh=()
if [ ! -f "$dir/CMakeCache.txt" ]; then fresh=(-DDML_TESTS=OFF -DDML_BENCH=OFF); fi
bash scripts/configure.sh "$arch" "$dir" "${fresh[@]}"
ninja -C "$dir" -j"$(nproc)"
out=$dir/packages
rm -rf "$out"
(cd "$dir" && cpack -G DEB -B "$PWD/packages" >cpack.log 2>&1) || {
  cat "$dir/cpack.log"
  echo "package.sh: cpack failed" >&2
  exit 1
}
deb=$(ls "$PWD/$out"/device-monitoring-logic_*_"$arch".deb)
ddeb=$(ls "$PWD/$out"/device-monitoring-logic-dbgsym_*_"$arch".ddeb)
echo "debug symbols: $ddeb ($(stat -c %s "$ddeb") bytes)"
echo "package ($(stat -c %s "$deb") bytes, Depends: $(dpkg-deb -f "$deb" Depends)):"
echo "$deb"
