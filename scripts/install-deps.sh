#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when they are missing.
#   install-deps.sh build|test|lint|coverage|e2e|linux|secureboot|fwupd|bench|fuzz|mutation ...
set -euo pipefail

packages_for() {
  case "$1" in
    build) echo "cmake make clang-14 lld-14 llvm-14 python3" ;;
    test) echo "googletest libgtest-dev libgmock-dev python3 uefitool-cli faketime" ;;
    sanitize) echo "libclang-rt-14-dev" ;;
    lint) echo "clang-tidy-14 clang-tools-14 cppcheck" ;;
    coverage) echo "llvm-14 libclang-rt-14-dev" ;;
    e2e) echo "qemu-system-x86 ovmf mtools dosfstools cpio" ;;
    linux) echo "gcc-12 libc6-dev make xz-utils libelf1" ;;
    fwupd) echo "mmdebstrap zstd cpio fdisk" ;;
    bench) echo "libbenchmark-dev" ;;
    fuzz) echo "libclang-rt-14-dev" ;;
    secureboot) echo "sbsigntool efitools openssl" ;;
    *) echo "unknown dependency set: $1" >&2; exit 2 ;;
  esac
}

missing=()
for set in "$@"; do
  for package in $(packages_for "$set"); do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
