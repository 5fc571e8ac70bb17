// The capsule update protocol: takes persistent capsule sets at boot time and
// answers how large such a set may be. Members 0 and 4 are never called.
#pragma once
#include "capsule_header.h"

#define CAPSULE_UPDATE_STAGE_BEGIN 0U
#define CAPSULE_UPDATE_STAGE_READY 3U
#define CAPSULE_UPDATE_STAGE_DONE 9U

typedef struct CAPSULE_UPDATE_PROTOCOL CAPSULE_UPDATE_PROTOCOL;
struct CAPSULE_UPDATE_PROTOCOL {
  VOID *Member0;
  EFI_STATUS(EFIAPI *SetStage)(CAPSULE_UPDATE_PROTOCOL *This, UINTN Stage);
  EFI_STATUS(EFIAPI *Prepare)(CAPSULE_UPDATE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *QueryCapsules)(CAPSULE_UPDATE_PROTOCOL *This, EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                    UINTN CapsuleCount, UINT64 *Size, UINT64 *Second);
  VOID *Member4;
  EFI_STATUS(EFIAPI *SubmitCapsules)(CAPSULE_UPDATE_PROTOCOL *This, EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                     UINTN CapsuleCount);
};
static_assert(__builtin_offsetof(CAPSULE_UPDATE_PROTOCOL, SetStage) == 8, "SetStage");
static_assert(__builtin_offsetof(CAPSULE_UPDATE_PROTOCOL, Prepare) == 16, "Prepare");
static_assert(__builtin_offsetof(CAPSULE_UPDATE_PROTOCOL, QueryCapsules) == 24, "QueryCapsules");
static_assert(__builtin_offsetof(CAPSULE_UPDATE_PROTOCOL, SubmitCapsules) == 40, "SubmitCapsules");
