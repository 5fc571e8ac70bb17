// The EFI System Resource Table: what the firmware tells the operating
// system about the devices it can update by capsule.
#pragma once
#include "efi_base.h"

// B122A263-3661-4F68-9929-78F8B0D62180, as Debian's kernel carries it.
inline constexpr EFI_GUID EFI_SYSTEM_RESOURCE_TABLE_GUID = {
    0xB122A263, 0x3661, 0x4F68, {0x99, 0x29, 0x78, 0xF8, 0xB0, 0xD6, 0x21, 0x80}};

#define EFI_SYSTEM_RESOURCE_TABLE_FIRMWARE_RESOURCE_VERSION 1ULL

#define ESRT_FW_TYPE_DEVICEFIRMWARE 2U

#define LAST_ATTEMPT_STATUS_SUCCESS 0U
#define LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION 3U
#define LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT 4U

typedef struct {
  EFI_GUID FwClass;
  UINT32 FwType;
  UINT32 FwVersion;
  UINT32 LowestSupportedFwVersion;
  UINT32 CapsuleFlags;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
} EFI_SYSTEM_RESOURCE_ENTRY;
static_assert(sizeof(EFI_SYSTEM_RESOURCE_ENTRY) == 40, "EFI_SYSTEM_RESOURCE_ENTRY");
static_assert(__builtin_offsetof(EFI_SYSTEM_RESOURCE_ENTRY, FwType) == 16, "FwType");
static_assert(__builtin_offsetof(EFI_SYSTEM_RESOURCE_ENTRY, CapsuleFlags) == 28, "CapsuleFlags");
static_assert(__builtin_offsetof(EFI_SYSTEM_RESOURCE_ENTRY, LastAttemptStatus) == 36, "LastAttemptStatus");

// The table header; FwResourceCount entries follow it.
typedef struct {
  UINT32 FwResourceCount;
  UINT32 FwResourceCountMax;
  UINT64 FwResourceVersion;
} EFI_SYSTEM_RESOURCE_TABLE;
static_assert(sizeof(EFI_SYSTEM_RESOURCE_TABLE) == 16, "EFI_SYSTEM_RESOURCE_TABLE");
