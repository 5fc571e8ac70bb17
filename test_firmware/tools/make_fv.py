#!/usr/bin/env python3
"""Wraps a DXE driver (PE32+ image) into a PI firmware volume.

The volume: an EFI_FIRMWARE_VOLUME_HEADER (FFS2 file system, one block map
run, header checksum), one FFS file of type EFI_FV_FILETYPE_DRIVER (header
checksum, fixed file checksum, state bits for an erase polarity of 1) that
holds a DXE dependency section (TRUE) and a PE32 section. Free space is 0xFF.

  make_fv.py DRIVER.efi GOOD.fv DAMAGED.fv

DAMAGED.fv is the same volume with its header checksum off by one.
"""
import struct
import sys
import uuid

FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FILE_NAME_GUID = uuid.UUID("652B50EF-6A9B-4653-8344-B8BEE091DB19")
FVH_SIGNATURE = b"_FVH"
FVH_REVISION = 2
BLOCK_SIZE = 0x1000

# EFI_FVB2 attributes: read enabled and on, memory mapped, erase polarity 1,
# 8-byte alignment.
FVB2_READ_ENABLED_CAP = 0x00000002
FVB2_READ_STATUS = 0x00000004
FVB2_MEMORY_MAPPED = 0x00000400
FVB2_ERASE_POLARITY = 0x00000800
FVB2_ALIGNMENT_8 = 0x00030000
FV_ATTRIBUTES = FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_MEMORY_MAPPED | FVB2_ERASE_POLARITY | FVB2_ALIGNMENT_8

FV_FILETYPE_DRIVER = 0x07
FFS_FIXED_CHECKSUM = 0xAA
# State bits set in order; with erase polarity 1 they are stored inverted.
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04

SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
DEPEX_TRUE = 0x06
DEPEX_END = 0x08


def align(data, boundary, fill):
    return data + fill * (-len(data) % boundary)


def section(kind, body):
    return struct.pack("<I", len(body) + 4)[:3] + bytes([kind]) + body


def sum8(data):
    return sum(data) & 0xFF


def ffs_file(name, kind, body):
    size = 24 + len(body)
    # Checksum fields and state are 0 while the header checksum is computed.
    header = bytearray(name.bytes_le + b"\0\0" + bytes([kind, 0]) + struct.pack("<I", size)[:3] + b"\0")
    header[16] = (-sum8(header)) & 0xFF
    header[17] = FFS_FIXED_CHECKSUM
    header[23] = ~(FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID) & 0xFF
    return bytes(header) + body


def volume_header(length, checksum_delta=0):
    blocks = length // BLOCK_SIZE
    header = bytearray(
        bytes(16) + FFS2_GUID.bytes_le + struct.pack("<Q", length) + FVH_SIGNATURE +
        struct.pack("<IHHHBB", FV_ATTRIBUTES, 72, 0, 0, 0, FVH_REVISION) +
        struct.pack("<IIII", blocks, BLOCK_SIZE, 0, 0))
    words = struct.unpack("<36H", header)
    checksum = (-sum(words) + checksum_delta) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    return bytes(header)


def build(driver, checksum_delta=0):
    body = align(section(SECTION_DXE_DEPEX, bytes([DEPEX_TRUE, DEPEX_END])), 4, b"\0")
    body += section(SECTION_PE32, driver)
    files = ffs_file(FILE_NAME_GUID, FV_FILETYPE_DRIVER, body)
    length = 72 + len(files)
    length += -length % BLOCK_SIZE
    return align(volume_header(length, checksum_delta) + files, BLOCK_SIZE, b"\xff")


def main():
    driver_path, good_path, damaged_path = sys.argv[1:4]
    with open(driver_path, "rb") as source:
        driver = source.read()
    with open(good_path, "wb") as out:
        out.write(build(driver))
    with open(damaged_path, "wb") as out:
        out.write(build(driver, checksum_delta=1))


if __name__ == "__main__":
    main()
