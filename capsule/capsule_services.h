// The capsule runtime services and their installation.
#pragma once
#include "capsule_header.h"
#include "capsule_snapshot.h"
#include "efi_tables.h"
#include "persist/persistence.h"

// Boot time, stage two of the entry: installs the services and what they
// rely on. On an error the caller undoes it with WithdrawCapsuleServices.
EFI_STATUS InitializeCapsuleServices(VOID);

// Boot time. Undoes whatever InitializeCapsuleServices did, after a failed
// entry; safe after a partial one.
VOID WithdrawCapsuleServices(VOID);

// Virtual-address-change notification (TPL_NOTIFY): converts PersistBuffer,
// or sets it null when the firmware cannot.
VOID EFIAPI OnPersistBufferAddressChange(EFI_EVENT Event, VOID *Context);

// Boot time or runtime, at the caller's TPL. EFI_INVALID_PARAMETER, with
// nothing done, for an empty or malformed set or one breaking the flag rule.
// A set whose first capsule persists needs a ScatterGatherList; it is kept
// (or, at boot time, handed to the update protocol) and resets warm when
// asked to. Any other set is processed at once, at boot time only
// (EFI_INVALID_PARAMETER at runtime). The caller keeps its capsules.
EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS ScatterGatherList);

// Boot time or runtime, at the caller's TPL. EFI_INVALID_PARAMETER for an
// empty set, a null output or a set failing CapsulesPresentWithValidFlags;
// at boot time EFI_UNSUPPORTED when a persistent set finds no update
// instance to answer. Writes both outputs only on success.
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                           UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);

// Boot time only. Each capsule body is a firmware volume to dispatch; the
// capsules are the ones UpdateCapsule read and checked. Stops at the first
// failure (EFI_DEVICE_ERROR). A volume the DXE core was offered keeps its
// pages for good.
EFI_STATUS ProcessCapsuleImmediately(const CAPSULE_SNAPSHOT *Capsules, UINTN CapsuleCount);

// Reads entry Index of the caller's array, then that capsule's header, each
// once. FALSE for a null array or a null entry.
BOOLEAN ReadCapsule(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN Index, CAPSULE_SNAPSHOT *Capsule);

// TRUE unless Flags ask to populate the system table or to reset without
// also asking to persist.
BOOLEAN CapsuleFlagsFollowTheRule(UINT32 Flags);

// TRUE when the capsule holds at least its header: HeaderSize covers the
// 28-byte header record and CapsuleImageSize covers HeaderSize.
BOOLEAN CapsuleSizesAreValid(const EFI_CAPSULE_HEADER *Header);

// UpdateCapsule's one read of a capsule: ReadCapsule, then both checks.
BOOLEAN ReadValidCapsule(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN Index, CAPSULE_SNAPSHOT *Capsule);

// The persistent route's one pass over a set whose entry 0 is First: reads
// and checks entries 1 on, and selects the capsules to keep into *Selection
// (whose count it starts), never past its entries. FALSE when a capsule
// fails the checks.
BOOLEAN ReadPersistentSet(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount, const CAPSULE_SNAPSHOT *First,
                          PERSIST_SELECTION *Selection);

// The query's one pass: TRUE when the array and every entry are non-null and
// every capsule follows the flag rule; *FlagsSeen is the union of all their
// flags. Sizes are not checked: the query copies nothing.
BOOLEAN CapsulesPresentWithValidFlags(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount,
                                      UINT32 *FlagsSeen);
