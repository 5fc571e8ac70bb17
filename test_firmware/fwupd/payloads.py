"""The test device's firmware images and the three cabinets' payloads.

The device (test_firmware/test_device/) accepts a capsule body made of
TEST_DEVICE_IMAGE_HEADER (signature "TDEVFW01", version, data size, CRC-32
of the data) and the data. Each route's payload:
  persist   its own capsule header, persist + populate-system-table
  fallback  the image alone: fwupd puts its own header in front
  refused   its own capsule header with flags 0x1 (no persist: the
            immediate route, and the body is no firmware volume)
"""
import struct
import uuid
import zlib

DEVICE_GUID = uuid.UUID("4f48ca1f-712e-486d-afec-b2420f6723bd")
NEW_VERSION = 2
ROUTES = ("persist", "fallback", "refused")
# The flags of the routes whose payload carries its own capsule header.
OWN_HEADER_FLAGS = {"persist": 0x30000, "refused": 0x1}
DATA_SIZE = 3000


def device_image():
    data = bytes((index * 7 + 3) & 0xFF for index in range(DATA_SIZE))
    return struct.pack("<8sIIII", b"TDEVFW01", NEW_VERSION, len(data), zlib.crc32(data), 0) + data


def capsule(flags, body):
    return DEVICE_GUID.bytes_le + struct.pack("<III", 28, flags, 28 + len(body)) + body


def payload(route):
    image = device_image()
    return capsule(OWN_HEADER_FLAGS[route], image) if route in OWN_HEADER_FLAGS else image


METAINFO = f"""<?xml version="1.0" encoding="UTF-8"?>
<component type="firmware">
  <id>org.example.capsuletest.device</id>
  <name>Capsule test device</name>
  <summary>Firmware of the capsule driver's test device</summary>
  <provides>
    <firmware type="flashed">{DEVICE_GUID}</firmware>
  </provides>
  <metadata_license>CC0-1.0</metadata_license>
  <project_license>proprietary</project_license>
  <custom>
    <value key="LVFS::VersionFormat">number</value>
    <value key="LVFS::UpdateProtocol">org.uefi.capsule</value>
  </custom>
  <releases>
    <release version="{NEW_VERSION}" date="2026-01-01" urgency="low">
      <description><p>The test device's version {NEW_VERSION}.</p></description>
    </release>
  </releases>
</component>
"""
