// The capsule runtime services and their installation.
#pragma once
#include "capsule_header.h"
#include "efi_tables.h"

// Stage two of the entry: installs the services and what they rely on.
EFI_STATUS InitializeCapsuleServices(VOID);

// Undoes whatever InitializeCapsuleServices did, after a failed entry.
VOID WithdrawCapsuleServices(VOID);

VOID EFIAPI OnPersistBufferAddressChange(EFI_EVENT Event, VOID *Context);

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS ScatterGatherList);

EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                           UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);

// The immediate route: each capsule body is a firmware volume to dispatch.
EFI_STATUS ProcessCapsuleImmediately(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount);

// TRUE when the array and every entry in it are present and no capsule asks
// to populate the system table or to reset without also asking to persist.
BOOLEAN CapsuleFlagsAreValid(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount);

// TRUE when every capsule holds at least its header: CapsuleImageSize covers
// both the 28-byte header record and HeaderSize.
BOOLEAN CapsuleSizesAreValid(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount);

// TRUE when any capsule carries all of Flags.
BOOLEAN AnyCapsuleHasFlags(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount, UINT32 Flags);
