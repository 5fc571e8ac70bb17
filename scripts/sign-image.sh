#!/usr/bin/env bash
# Signs a PE image for Secure Boot with a key and its certificate, then
# checks the signature against that certificate.
#   sign-image.sh KEY CERT IMAGE SIGNED
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: sign-image.sh KEY CERT IMAGE SIGNED" >&2
  exit 2
fi
sbsign --key "$1" --cert "$2" --output "$4" "$3"
sbverify --cert "$2" "$4"
