#!/usr/bin/env bash
# Installs every Debian package needed to build, test, fuzz and benchmark the service.
#   scripts/install-deps.sh          for this machine (amd64)
#   scripts/install-deps.sh arm64    also what the arm64 cross build needs: the cross compiler,
#                                    qemu-user and the arm64 libraries (multiarch)
# Idempotent: does nothing (and prints nothing) when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format clang-tidy libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libyaml-cpp-dev libfmt-dev libcurl4-openssl-dev
  libssl-dev openssl testssl.sh
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev
  curl wrk nginx-light python3 procps dpkg-dev file lintian strace systemd valgrind
  chromium fonts-dejavu-core pngquant
)

# arm64: the libraries the service and its tests link, installed next to the amd64 ones. The -dev
# packages of yaml-cpp and prometheus-cpp cannot be (libyaml-cpp-dev is not multiarch,
# prometheus-cpp-dev pulls in the civetweb server program): their files are unpacked into
# build/sysroot-arm64 instead (see sysroot_packages), which the toolchain file searches first.
arm64_packages=(
  crossbuild-essential-arm64 qemu-user
  libboost1.81-dev:arm64 libboost-json1.81-dev:arm64
  libfmt-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libyaml-cpp0.7:arm64 libprometheus-cpp-core1.0:arm64 libprometheus-cpp-pull1.0:arm64
  libprometheus-cpp-push1.0:arm64 libcivetweb-dev:arm64
)
sysroot_packages=(
  libyaml-cpp-dev libyaml-cpp0.7
  prometheus-cpp-dev libprometheus-cpp-core1.0 libprometheus-cpp-pull1.0 libprometheus-cpp-push1.0
)

arches=()
for arg in "$@"; do
  case $arg in
    amd64) ;;
    arm64) arches+=(arm64) ;;
    *) echo "install-deps.sh: unknown architecture '$arg' (amd64 or arm64)" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
  [ "$updated" = 1 ] && return
  $SUDO apt-get update -qq
  updated=1
}

wanted=("${packages[@]}")
if [ ${#arches[@]} -gt 0 ]; then
  wanted+=("${arm64_packages[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "adding the arm64 architecture to dpkg (multiarch)"
    $SUDO dpkg --add-architecture arm64
    apt_update
  fi
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ ${#arches[@]} -eq 0 ] && exit 0

# The unpacked arm64 -dev packages, in the versions of the installed arm64 libraries. Rebuilt when
# those versions change.
sysroot=build/sysroot-arm64
stamp=""
for p in "${sysroot_packages[@]}"; do
  case $p in
    *-dev) ;;
    *) stamp+="$p=$(dpkg-query -W -f='${Version}' "$p:arm64")"$'\n' ;;
  esac
done
if [ -f "$sysroot/.packages" ] && [ "$(cat "$sysroot/.packages")" = "${stamp%$'\n'}" ]; then
  exit 0
fi
echo "unpacking the arm64 -dev packages that cannot be installed into $sysroot"
rm -rf "$sysroot"
mkdir -p "$sysroot"
download=$(mktemp -d)
trap 'rm -rf "$download"' EXIT
chmod 755 "$download"
# A -dev package has the version of its library (the same source and build).
version_of() { dpkg-query -W -f='${Version}' "$1:arm64"; }
specs=()
for p in "${sysroot_packages[@]}"; do
  case $p in
    libyaml-cpp-dev) specs+=("$p:arm64=$(version_of libyaml-cpp0.7)") ;;
    prometheus-cpp-dev) specs+=("$p:arm64=$(version_of libprometheus-cpp-core1.0)") ;;
    *) specs+=("$p:arm64=$(version_of "$p")") ;;
  esac
done
(cd "$download" && apt-get download -qq "${specs[@]}" 2>&1 | grep -v "unsandboxed" || true)
for p in "${sysroot_packages[@]}"; do
  deb=$(ls "$download"/"${p}"_*_arm64.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || { echo "install-deps.sh: could not download $p:arm64" >&2; exit 1; }
  dpkg -x "$deb" "$sysroot"
done
printf '%s' "${stamp%$'\n'}" >"$sysroot/.packages"
