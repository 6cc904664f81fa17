#!/usr/bin/env bash
# Configures a build tree the way the packages are built: Release with Debian's build flags for the
# target architecture and every hardening feature on (dpkg-buildflags with hardening=+all:
# fortified libc calls, stack protector, format checks, read-only relocations bound at start-up),
# warnings as errors. arm64 is cross-built with Debian's cross compiler; its tests run under
# qemu-user (cmake/toolchain-aarch64-linux-gnu.cmake).
#   scripts/configure.sh amd64|arm64 BUILD_DIR [further cmake arguments, e.g.
#                                               -DCMAKE_BUILD_TYPE=RelWithDebInfo]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: scripts/configure.sh amd64|arm64 BUILD_DIR [cmake arguments]" >&2
  exit 2
fi
arch=$1 dir=$2
shift 2
case $arch in
  amd64) toolchain=() ;;
  arm64) toolchain=("-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-aarch64-linux-gnu.cmake") ;;
  *) echo "configure.sh: unknown architecture '$arch' (amd64 or arm64)" >&2; exit 2 ;;
esac

flags() {
  DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}
# CMake does not read CPPFLAGS (-D_FORTIFY_SOURCE=2 ...); Debian's CMake builds add them to the
# compiler flags.
cppflags=$(flags CPPFLAGS)
ldflags=$(flags LDFLAGS)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDML_WERROR=ON \
  "-DCMAKE_C_FLAGS=$(flags CFLAGS) $cppflags" "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS) $cppflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" \
  "${toolchain[@]}" "$@" >/dev/null
