// At SMM ready-to-lock, publish "CapsuleLongModeBuffer": the page tables and
// stack of the platform's resume context when the lock box gives them back,
// or freshly reserved ones sized from the CPU's address width.
#include "core/memory.h"
#include "core/runtime_environment.h"
#include "driver_globals.h"
#include "guids.h"
#include "long_mode_buffer.h"
#include "longmode/long_mode.h"

#define BELOW_4G_LIMIT 0xFFFFFFFFULL
// One page-directory-pointer entry maps 1 GiB, one PML4 entry 512 GiB.
#define PDP_ENTRY_BITS 30U
#define PML4_ENTRY_BITS 39U
#define ENTRIES_PER_TABLE 512U

EFI_PHYSICAL_ADDRESS AllocateReservedBelow4G(UINTN Size) {
  EFI_PHYSICAL_ADDRESS Address = BELOW_4G_LIMIT;

  // 0 is the record's "none": pages there could not be told from a failure.
  if (EFI_ERROR(DriverGlobals.BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS,
                                                          EFI_SIZE_TO_PAGES(Size), &Address)) ||
      Address == 0) {
    return 0;
  }
  ZeroMemory((VOID *)(UINTN)Address, Size);
  return Address;
}

// Stops at the first CPU HOB or at the end of the list. A HOB too short to
// step over ends the walk as if the list ended there.
static const EFI_HOB_CPU *FindCpuHob(VOID) {
  const UINT8 *Hob = (const UINT8 *)DriverGlobals.HobList;

  if (Hob == nullptr) {
    return nullptr;
  }
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    if (Header->HobType == EFI_HOB_TYPE_CPU) {
      return Header->HobLength >= sizeof(EFI_HOB_CPU) ? (const EFI_HOB_CPU *)Hob : nullptr;
    }
    Hob += Header->HobLength;
  }
}

UINT32 GetPhysicalAddressBits(VOID) {
  const EFI_HOB_CPU *CpuHob = FindCpuHob();
  const UINT32 Bits = CpuHob != nullptr ? CpuHob->SizeOfMemorySpace : DEFAULT_PHYSICAL_ADDRESS_BITS;

  // Every long-mode processor has at least 36 bits. Below 30 the sizing has
  // no meaning, so such a width counts as missing.
  if (Bits < PDP_ENTRY_BITS) {
    return DEFAULT_PHYSICAL_ADDRESS_BITS;
  }
  return Bits > MAX_PHYSICAL_ADDRESS_BITS ? MAX_PHYSICAL_ADDRESS_BITS : Bits;
}

UINTN LongModePageTablePages(UINT32 PhysicalAddressBits) {
  UINTN Pml4Entries = 1;
  UINTN PdpEntries = ENTRIES_PER_TABLE;

  if (PhysicalAddressBits <= PML4_ENTRY_BITS) {
    PdpEntries = (UINTN)1 << (PhysicalAddressBits - PDP_ENTRY_BITS);
  } else {
    Pml4Entries = (UINTN)1 << (PhysicalAddressBits - PML4_ENTRY_BITS);
  }
  // One top-level page, one directory-pointer page per PML4 entry and one
  // directory page per directory-pointer entry.
  return (PdpEntries + 1) * Pml4Entries + 1;
}

// The resume context's page tables and stack, when both lock box entries
// restore and the context's address is usable.
static BOOLEAN ReuseResumeContext(CAPSULE_LONG_MODE_BUFFER *Record) {
  EFI_PHYSICAL_ADDRESS ContextAddress = 0;
  UINT64 Length = sizeof(ContextAddress);

  if (EFI_ERROR(RestoreLockBox(&RESUME_CONTEXT_ADDRESS_GUID, &ContextAddress, &Length)) || ContextAddress == 0 ||
      Length < sizeof(ContextAddress)) {
    return FALSE;
  }
  if (EFI_ERROR(RestoreLockBox(&RESUME_CONTEXT_GUID, nullptr, nullptr))) {
    return FALSE;
  }
  const UINT8 *Context = (const UINT8 *)(UINTN)ContextAddress;
  Record->PageTableBase = ReadUnaligned64(Context + RESUME_CONTEXT_PAGE_TABLE_OFFSET);
  Record->StackBase = ReadUnaligned64(Context + RESUME_CONTEXT_STACK_BASE_OFFSET);
  Record->StackSize = ReadUnaligned64(Context + RESUME_CONTEXT_STACK_SIZE_OFFSET);
  return TRUE;
}

static BOOLEAN ReserveFreshResources(CAPSULE_LONG_MODE_BUFFER *Record) {
  const UINTN TablePages = LongModePageTablePages(GetPhysicalAddressBits());

  Record->PageTableBase = AllocateReservedBelow4G(TablePages * EFI_PAGE_SIZE);
  if (Record->PageTableBase == 0) {
    return FALSE;
  }
  Record->StackSize = LONG_MODE_STACK_SIZE;
  Record->StackBase = AllocateReservedBelow4G(LONG_MODE_STACK_SIZE);
  if (Record->StackBase == 0) {
    DriverGlobals.BootServices->FreePages(Record->PageTableBase, TablePages);
    return FALSE;
  }
  return TRUE;
}

VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID *) {
  EFI_RUNTIME_SERVICES *RuntimeServices = DriverGlobals.RuntimeServices;
  CAPSULE_LONG_MODE_BUFFER Record;
  VOID *Interface = nullptr;

  if (EFI_ERROR(DriverGlobals.BootServices->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr,
                                                           &Interface))) {
    return;
  }
  ZeroMemory(&Record, sizeof(Record));
  if (ReuseResumeContext(&Record) || ReserveFreshResources(&Record)) {
    RuntimeServices->SetVariable(u"CapsuleLongModeBuffer", &CAPSULE_VARIABLE_GUID,
                                 CAPSULE_LONG_MODE_BUFFER_ATTRIBUTES, sizeof(Record), &Record);
  } else {
    // The variable survives resets: an earlier boot's value would name
    // memory that is not reserved on this one.
    RuntimeServices->SetVariable(u"CapsuleLongModeBuffer", &CAPSULE_VARIABLE_GUID, 0, 0, nullptr);
  }
  if (Event == DriverGlobals.SmmReadyToLockEvent) {
    CloseDriverEvent(&DriverGlobals.SmmReadyToLockEvent);
  } else {
    DriverGlobals.BootServices->CloseEvent(Event);
  }
}
