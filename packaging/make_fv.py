#!/usr/bin/env python3
"""Wraps a DXE driver (PE32+ image) into a PI firmware file and volume.

The file: an FFS file of type EFI_FV_FILETYPE_DRIVER named by --name (header
checksum, data checksum, state bits for an erase polarity of 1) holding, in
this order, a DXE dependency section, a PE32 section (the image byte for
byte), and with --ui and --version a USER_INTERFACE and a VERSION section.
The dependency expression is TRUE, or with --depex-protocol "that protocol
is installed". The volume: an EFI_FIRMWARE_VOLUME_HEADER (FFS2 file system,
one block map run, header checksum) holding the file; free space is 0xFF.

  make_fv.py DRIVER.efi --name GUID --fv OUT.fv [--ffs OUT.ffs] [--depex OUT.depex]
             [--ui NAME] [--version TEXT] [--depex-protocol GUID] [--damaged-fv OUT.fv]

--damaged-fv writes the same volume with its header checksum off by one.
"""
import argparse
import struct
import uuid

FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FVH_SIGNATURE = b"_FVH"
FVH_REVISION = 2
FVH_LENGTH = 72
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
FFS_HEADER_LENGTH = 24
# The file's data checksum is kept (the attribute), not the fixed 0xAA.
FFS_ATTRIB_CHECKSUM = 0x40
# State bits set in order; with erase polarity 1 they are stored inverted.
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04

SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
DEPEX_PUSH = 0x02
DEPEX_TRUE = 0x06
DEPEX_END = 0x08


def align(data, boundary, fill):
    return data + fill * (-len(data) % boundary)


def sum8(data):
    return sum(data) & 0xFF


def ucs2(text):
    return (text + "\0").encode("utf-16-le")


def dependency_expression(protocol=None):
    """TRUE, or PUSH protocol: dispatched once that protocol is installed."""
    if protocol is None:
        return bytes([DEPEX_TRUE, DEPEX_END])
    return bytes([DEPEX_PUSH]) + protocol.bytes_le + bytes([DEPEX_END])


def section(kind, body):
    return struct.pack("<I", len(body) + 4)[:3] + bytes([kind]) + body


def sections(driver, depex, ui=None, version=None):
    """The file's sections, each starting on a 4-byte boundary."""
    parts = [section(SECTION_DXE_DEPEX, depex), section(SECTION_PE32, driver)]
    if ui is not None:
        parts.append(section(SECTION_USER_INTERFACE, ucs2(ui)))
    if version is not None:
        build_number = 0
        parts.append(section(SECTION_VERSION, struct.pack("<H", build_number) + ucs2(version)))
    return b"".join(align(part, 4, b"\0") for part in parts[:-1]) + parts[-1]


def ffs_file(name, kind, body):
    size = FFS_HEADER_LENGTH + len(body)
    # Checksum fields and state are 0 while the header checksum is computed.
    header = bytearray(name.bytes_le + b"\0\0" + bytes([kind, FFS_ATTRIB_CHECKSUM]) +
                       struct.pack("<I", size)[:3] + b"\0")
    header[16] = (-sum8(header)) & 0xFF
    header[17] = (-sum8(body)) & 0xFF
    header[23] = ~(FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID) & 0xFF
    return bytes(header) + body


def volume_header(length, checksum_delta=0):
    blocks = length // BLOCK_SIZE
    header = bytearray(
        bytes(16) + FFS2_GUID.bytes_le + struct.pack("<Q", length) + FVH_SIGNATURE +
        struct.pack("<IHHHBB", FV_ATTRIBUTES, FVH_LENGTH, 0, 0, 0, FVH_REVISION) +
        struct.pack("<IIII", blocks, BLOCK_SIZE, 0, 0))
    words = struct.unpack(f"<{FVH_LENGTH // 2}H", header)
    checksum = (-sum(words) + checksum_delta) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    return bytes(header)


def volume(files, checksum_delta=0):
    length = FVH_LENGTH + len(files)
    length += -length % BLOCK_SIZE
    return align(volume_header(length, checksum_delta) + files, BLOCK_SIZE, b"\xff")


def write(path, data):
    if path is not None:
        with open(path, "wb") as out:
            out.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("driver")
    parser.add_argument("--name", type=uuid.UUID, required=True, help="the file's name GUID")
    parser.add_argument("--fv", required=True)
    parser.add_argument("--ffs")
    parser.add_argument("--depex")
    parser.add_argument("--ui")
    parser.add_argument("--version")
    parser.add_argument("--depex-protocol", type=uuid.UUID)
    parser.add_argument("--damaged-fv")
    args = parser.parse_args()
    with open(args.driver, "rb") as source:
        driver = source.read()
    depex = dependency_expression(args.depex_protocol)
    file = ffs_file(args.name, FV_FILETYPE_DRIVER, sections(driver, depex, args.ui, args.version))
    write(args.ffs, file)
    write(args.depex, depex)
    write(args.fv, volume(file))
    if args.damaged_fv is not None:
        write(args.damaged_fv, volume(file, checksum_delta=1))


if __name__ == "__main__":
    main()
