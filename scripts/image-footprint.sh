#!/bin/sh
# Prints a PE image's file size and each section's sizes; needs only od.
#   image-footprint.sh <image.efi>
set -eu
image=${1:?usage: image-footprint.sh <image.efi>}

# Little-endian unsigned value of $2 bytes at offset $1.
field() { od -An -j "$1" -N "$2" -t "u$2" "$image" | tr -d ' '; }

pe=$(field 60 4)
sections=$(field $((pe + 6)) 2)
optional=$(field $((pe + 20)) 2)
table=$((pe + 24 + optional))

printf '%s: %d bytes\n' "$image" "$(wc -c <"$image")"
printf '  %-8s %8s %8s\n' section memory file
index=0
while [ "$index" -lt "$sections" ]; do
  entry=$((table + index * 40))
  name=$(dd if="$image" bs=1 skip="$entry" count=8 2>/dev/null | tr -d '\000')
  printf '  %-8s %8d %8d\n' "$name" "$(field $((entry + 8)) 4)" "$(field $((entry + 16)) 4)"
  index=$((index + 1))
done
