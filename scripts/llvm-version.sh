#!/usr/bin/env bash
# The LLVM major version that builds the image, the host tests and lint on
# this host: the host release's own (Debian 12: 14, the release's; Debian
# 13: 19, its default clang). LLVM=N in the environment overrides it (make
# LLVM=16). Makefile, install-deps.sh, CMake and lint.py all ask here.
set -euo pipefail

if [ -n "${LLVM:-}" ]; then
  echo "$LLVM"
  exit 0
fi
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
case "$release" in
  12) echo 14 ;;
  13) echo 19 ;;
  *)
    echo "llvm-version.sh: no LLVM version chosen for Debian '${release:-unknown}'; set LLVM=N" >&2
    exit 2 ;;
esac
