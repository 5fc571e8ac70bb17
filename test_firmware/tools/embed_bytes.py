#!/usr/bin/env python3
"""Turns binary files into a C++ source of byte arrays.

  embed_bytes.py OUT.cpp NAME=FILE ...

Each NAME becomes `extern const UINT8 NAME[]` with `extern const UINTN
NAMESize`, as declared in test_app/embedded_volumes.h.
"""
import sys


def main():
    out_path, pairs = sys.argv[1], sys.argv[2:]
    lines = ['#include "test_app/embedded_volumes.h"', ""]
    for pair in pairs:
        name, path = pair.split("=", 1)
        with open(path, "rb") as source:
            data = source.read()
        lines.append(f"alignas(16) extern const UINT8 {name}[] = {{")
        for start in range(0, len(data), 16):
            lines.append("  " + ", ".join(f"0x{b:02x}" for b in data[start:start + 16]) + ",")
        lines.append("};")
        lines.append(f"extern const UINTN {name}Size = {len(data)};")
        lines.append("")
    with open(out_path, "w") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main()
