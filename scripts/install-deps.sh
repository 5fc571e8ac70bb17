#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when they are missing.
#   install-deps.sh build|test|lint|coverage|e2e|linux|secureboot|fwupd|chroot|bench|fuzz|mutation ...
# The LLVM packages follow scripts/llvm-version.sh (LLVM=N overrides).
# Another apt (a set-up step started beside this one, unattended upgrades)
# may hold the package manager's locks: this waits for them, at most
# CAPSULE_APT_LOCK_WAIT seconds in all (600 by default).
# CAPSULE_DEPS_ASSUME_MISSING="name ..." counts those names as missing even
# when installed, so that a test can drive the apt steps without changing
# the system (an installed package on the command line is left as it is).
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
  [[ " ${CAPSULE_DEPS_ASSUME_MISSING:-} " == *" $1 "* ]] && return 1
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

# apt-get update takes the lists lock and gives up at once when another
# process holds it; apt-get install waits for dpkg's locks when asked
# (DPkg::Lock::Timeout) but not for the archives lock. So every lock a step
# takes is awaited here first, against one deadline.
deadline=$((SECONDS + ${CAPSULE_APT_LOCK_WAIT:-600}))
update_locks=(/var/lib/apt/lists/lock)
install_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/cache/apt/archives/lock)

# The process holding a POSIX lock on the file (apt's and dpkg's kind), from
# /proc/locks, whose lines end in "PID MAJOR:MINOR:INODE START END"; blocked
# waiters have a "->" line of their own and are not holders.
lock_holder() {
  [ -e "$1" ] && [ -r /proc/locks ] || return 0
  awk -v inode="$(stat -c %i "$1")" \
    '$2 != "->" { split($(NF - 2), file, ":"); if (file[3] == inode) { print $(NF - 3); exit } }' /proc/locks
}

wait_for_locks() {
  local said="" lock pid
  while :; do
    pid=""
    for lock in "$@"; do
      pid=$(lock_holder "$lock")
      [ -n "$pid" ] && break
    done
    [ -z "$pid" ] && return 0
    local holder="process $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo "gone"))"
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "install-deps.sh: gave up waiting for the package manager: $lock is still held by $holder;" \
        "run this again once it has finished (CAPSULE_APT_LOCK_WAIT sets the wait in seconds)" >&2
      exit 1
    fi
    if [ -z "$said" ]; then
      echo "install-deps.sh: waiting up to $((deadline - SECONDS)) s for the package manager: $lock is held by $holder"
      said=1
    fi
    sleep 1
  done
}

# Whatever time is left, for apt's own wait on dpkg's locks: another apt may
# take them between the look above and apt's start.
apt_get() {
  local left=$((deadline - SECONDS))
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=$((left > 0 ? left : 1)) "$@"
}

wait_for_locks "${update_locks[@]}"
if ! apt_get update -qq; then
  echo "install-deps.sh: apt-get update failed; trying once more"
  wait_for_locks "${update_locks[@]}"
  apt_get update -qq
fi
wait_for_locks "${install_locks[@]}"
# --no-upgrade: a name already installed (CAPSULE_DEPS_ASSUME_MISSING) stays as it is.
apt_get install -y -qq --no-upgrade "${missing[@]}"
