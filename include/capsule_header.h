// The UEFI capsule header and its flag bits.
#pragma once
#include "efi_base.h"

// Packed: capsules lie back to back at any byte address in the persisted
// block and in group tables. The layout is the natural one (28 bytes).
struct __attribute__((packed)) EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28, "EFI_CAPSULE_HEADER");
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, HeaderSize) == 16, "HeaderSize");
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, Flags) == 20, "Flags");
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize) == 24, "CapsuleImageSize");

// Flags bits. Populate-system-table and initiate-reset are valid only
// together with persist-across-reset: a capsule carrying either without it
// makes both services refuse the whole set (CapsuleFlagsFollowTheRule).
#define CAPSULE_FLAGS_PERSIST_ACROSS_RESET 0x00010000U
#define CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE 0x00020000U
#define CAPSULE_FLAGS_INITIATE_RESET 0x00040000U

// Capsules kept across a reset and republished carry both of these.
#define CAPSULE_FLAGS_PERSIST_AND_POPULATE (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE)

// A capsule group table as installed in the system table: a 12-byte header
// followed by CapsuleNumber whole capsules. Tables lie at any byte address.
typedef struct __attribute__((packed)) {
  UINT32 CapsuleNumber;
  UINT64 CapsuleStart;
} CAPSULE_GROUP_TABLE;
static_assert(sizeof(CAPSULE_GROUP_TABLE) == 12, "CAPSULE_GROUP_TABLE");
static_assert(__builtin_offsetof(CAPSULE_GROUP_TABLE, CapsuleStart) == 4, "CapsuleStart");
