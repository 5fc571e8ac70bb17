// Resources for a later 64-bit capsule phase: the lock box client and the
// "CapsuleLongModeBuffer" variable.
#pragma once
#include "efi_base.h"

// Boot time. Sends one restore request to the SMM lock box: into Buffer
// (*Length bytes, *Length then the lock box's length), or in place when both
// are null. Returns the lock box's status; EFI_INVALID_PARAMETER when only
// one is null, EFI_NOT_STARTED without SMM communication.
EFI_STATUS RestoreLockBox(const EFI_GUID *Guid, VOID *Buffer, UINT64 *Length);

// Boot time. Zeroed ACPI NVS pages below 4 GiB, or 0 when none could be had;
// the caller owns them.
EFI_PHYSICAL_ADDRESS AllocateReservedBelow4G(UINTN Size);

// The CPU's physical address width from the HOB list, capped at 48 bits; 36
// when there is no CPU HOB or it names fewer than 30.
UINT32 GetPhysicalAddressBits(VOID);

// Pages of a page-table area that maps the whole physical address space.
UINTN LongModePageTablePages(UINT32 PhysicalAddressBits);

// Ready-to-lock notification (TPL_CALLBACK), and one signal at installation:
// writes "CapsuleLongModeBuffer", or deletes it when no resources could be
// had, then closes its event. Does nothing before the protocol is installed.
VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID *Context);
