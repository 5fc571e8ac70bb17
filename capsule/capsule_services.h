// The capsule runtime services and their installation.
#pragma once
#include "capsule_header.h"
#include "capsule_snapshot.h"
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
// The capsules are the ones UpdateCapsule read and checked.
EFI_STATUS ProcessCapsuleImmediately(const CAPSULE_SNAPSHOT *Capsules, UINTN CapsuleCount);

// Reads entry Index of the caller's array, then that capsule's header, each
// once. FALSE for a null array or a null entry.
BOOLEAN ReadCapsule(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN Index, CAPSULE_SNAPSHOT *Capsule);

// TRUE unless Flags ask to populate the system table or to reset without
// also asking to persist.
BOOLEAN CapsuleFlagsFollowTheRule(UINT32 Flags);

// TRUE when the capsule holds at least its header: CapsuleImageSize covers
// both the 28-byte header record and HeaderSize.
BOOLEAN CapsuleSizesAreValid(const EFI_CAPSULE_HEADER *Header);

// UpdateCapsule's one read of a capsule: ReadCapsule, then both checks.
BOOLEAN ReadValidCapsule(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN Index, CAPSULE_SNAPSHOT *Capsule);

// The query's one pass: TRUE when the array and every entry are present and
// every capsule follows the flag rule; *FlagsSeen is the union of all their
// flags.
BOOLEAN CapsuleFlagsAreValid(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount, UINT32 *FlagsSeen);
