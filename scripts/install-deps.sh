#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when they are missing.
#   install-deps.sh build|test|lint|coverage|e2e|linux|secureboot|fwupd|chroot|bench|fuzz|mutation ...
# The LLVM packages follow scripts/llvm-version.sh (LLVM=N overrides).
set -euo pipefail

llvm=$("$(dirname "$0")/llvm-version.sh")

packages_for() {
  case "$1" in
    build) echo "cmake make clang-$llvm lld-$llvm llvm-$llvm python3" ;;
    test) echo "googletest libgtest-dev libgmock-dev python3 uefitool-cli faketime" ;;
    sanitize) echo "libclang-rt-$llvm-dev" ;;
    lint) echo "clang-tidy-$llvm clang-tools-$llvm cppcheck" ;;
    coverage) echo "llvm-$llvm libclang-rt-$llvm-dev" ;;
    e2e) echo "qemu-system-x86 ovmf mtools dosfstools cpio" ;;
    linux) echo "gcc-12 libc6-dev make xz-utils libelf1" ;;
    fwupd) echo "mmdebstrap zstd cpio fdisk" ;;
    chroot) echo "mmdebstrap" ;;
    bench) echo "libbenchmark-dev" ;;
    fuzz) echo "libclang-rt-$llvm-dev" ;;
    secureboot) echo "sbsigntool efitools openssl" ;;
    *) echo "unknown dependency set: $1" >&2; exit 2 ;;
  esac
}

# A name counts as installed when a package of that name is, or when an
# installed package provides it: Debian 13's libelf1t64 provides libelf1,
# and apt installs the provider when asked for the name.
provided=$(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null | awk '$1 == "ii" {$1 = ""; print}' |
  tr ',' '\n' | awk '{print $1}' | sort -u)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" || grep -qx "$1" <<<"$provided"
}

missing=()
for set in "$@"; do
  for package in $(packages_for "$set"); do
    installed "$package" || missing+=("$package")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
