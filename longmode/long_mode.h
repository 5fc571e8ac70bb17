// Resources for a later 64-bit capsule phase: the lock box client and the
// "CapsuleLongModeBuffer" variable.
#pragma once
#include "efi_base.h"

// Sends one restore request to the SMM lock box: into Buffer (*Length bytes),
// or in place when both are null.
EFI_STATUS RestoreLockBox(const EFI_GUID *Guid, VOID *Buffer, UINT64 *Length);

// Zeroed ACPI NVS memory below 4 GiB, or 0 when none could be had.
EFI_PHYSICAL_ADDRESS AllocateReservedBelow4G(UINTN Size);

// The CPU's physical address width from the HOB list, capped at 48 bits.
UINT32 GetPhysicalAddressBits(VOID);

// Pages of a page-table area that maps the whole physical address space.
UINTN LongModePageTablePages(UINT32 PhysicalAddressBits);

VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID *Context);
