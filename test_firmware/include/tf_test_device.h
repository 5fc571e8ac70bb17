// The test device (test_device/): the one device the test platform's ESRT
// lists, the firmware image it accepts, the state it keeps across boots,
// and the protocol through which the capsule update protocol provider hands
// it the capsules it receives.
#pragma once
#include "capsule_header.h"

// The device's ESRT FwClass, and the GUID its capsules carry.
inline constexpr EFI_GUID TEST_DEVICE_GUID = {
    0x4F48CA1F, 0x712E, 0x486D, {0xAF, 0xEC, 0xB2, 0x42, 0x0F, 0x67, 0x23, 0xBD}};
inline constexpr EFI_GUID TEST_DEVICE_PROTOCOL_GUID = {
    0x571164C7, 0x3058, 0x476F, {0xB7, 0x9B, 0xD6, 0xF5, 0x68, 0x22, 0x98, 0x1E}};

// Its version before any update.
#define TEST_DEVICE_FIRST_VERSION 1U

// The capsule body the device accepts: this header, then DataSize bytes
// whose CRC-32 is DataCrc32.
#define TEST_DEVICE_IMAGE_SIGNATURE "TDEVFW01"
typedef struct {
  UINT8 Signature[8];
  UINT32 Version;
  UINT32 DataSize;
  UINT32 DataCrc32;
  UINT32 Reserved;
} TEST_DEVICE_IMAGE_HEADER;
static_assert(sizeof(TEST_DEVICE_IMAGE_HEADER) == 24, "TEST_DEVICE_IMAGE_HEADER");
static_assert(__builtin_offsetof(TEST_DEVICE_IMAGE_HEADER, DataCrc32) == 16, "DataCrc32");

// What the device keeps in TEST_DEVICE_STATE_VARIABLE (non-volatile): its
// ESRT entry's changing fields.
typedef struct {
  UINT32 FwVersion;
  UINT32 LowestSupportedFwVersion;
  UINT32 CapsuleFlags;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
} TEST_DEVICE_STATE;
#define TEST_DEVICE_STATE_VARIABLE u"TestDeviceState"

typedef struct TEST_DEVICE_PROTOCOL TEST_DEVICE_PROTOCOL;
struct TEST_DEVICE_PROTOCOL {
  // Takes a capsule addressed to the device (others are ignored) as the
  // platform's capsule processing would: checks the body, updates the state.
  VOID(EFIAPI *TakeCapsule)(const EFI_CAPSULE_HEADER *Capsule);
};
