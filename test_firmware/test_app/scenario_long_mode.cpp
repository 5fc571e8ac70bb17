// "longmode": after SMM ready-to-lock the driver publishes
// "CapsuleLongModeBuffer" (attributes 7, 24 bytes). Both areas it names lie
// below 4 GiB in EfiACPIMemoryNVS memory, the stack is 0x8000 bytes and the
// page-table area is as large as the CPU HOB's address width asks for.
#include "common/memory_map.h"
#include "guids.h"
#include "long_mode_buffer.h"
#include "pi_dxe.h"
#include "test_app/scenarios.h"
#include "test_app/test_context.h"

// Checks a published UEFI variable against figures worked out independently on the same machine.
// The CPU's address width comes from the HOB list and gives the number of page-table pages needed.
// The variable's two areas are then looked up in the memory map, but only once its status,
// attributes and size are right. One result is reported, with the measured values in its text.
static UINT32 CpuAddressBits(VOID) {
  const UINT8 *Hob = (const UINT8 *)FindTable(&HOB_LIST_GUID);
  while (Hob != nullptr) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(*Header)) {
      break;
    }
    if (Header->HobType == EFI_HOB_TYPE_CPU) {
      return ((const EFI_HOB_CPU *)Hob)->SizeOfMemorySpace;
    }
    Hob += Header->HobLength;
  }
  return 0;
}

// One top page, a directory-pointer page per PML4 entry, a directory page per
// directory-pointer entry: what maps the whole address space with 2 MiB pages.
static UINT64 TablePagesFor(UINT32 Bits) {
  // Each PML4 entry covers 39 address bits and each directory-pointer entry 30. With 36 bits that
  // is 1 and 64 entries, so 65 * 1 + 1 = 66 pages; with 48 bits 512 and 512, so 513 * 512 + 1 =
  // 262657. Bits must be at least 30, or the shift count wraps.
  UINT64 Pml4Entries = Bits > 39 ? 1ULL << (Bits - 39) : 1;
  UINT64 PdpEntries = Bits > 39 ? 512 : 1ULL << (Bits - 30);
  return (PdpEntries + 1) * Pml4Entries + 1;
}

static BOOLEAN AreaIsReserved(const char *Name, UINT64 Base, UINT64 Size, Line &Detail) {
  MEMORY_RANGE_INFO Info = LookUpAddress(Test.BootServices, Base);
  BOOLEAN Nvs = RangeHasType(Test.BootServices, Base, Size, EfiACPIMemoryNVS);
  Detail.Text("; ")
      .Text(Name)
      .Text(" ")
      .Hex(Base)
      .Text("+")
      .Hex(Size)
      .Text(" in ")
      .Text(MemoryTypeName(Info.Type))
      .Text(" (its map entry holds ")
      .Dec(Info.PagesFromAddress)
      .Text(" pages from there)");
  // The end is exclusive, so an area that stops exactly at 4 GiB still passes.
  return Base != 0 && Base + Size <= 0x100000000ULL && Nvs;
}

VOID RunLongMode(VOID) {
  VOID *ReadyToLock = nullptr;
  CAPSULE_LONG_MODE_BUFFER Record = {0, 0, 0};
  UINTN Size = sizeof(Record);
  UINT32 Attributes = 0;
  VOID *Communication = nullptr;
  // Smm is only logged; the verdict below does not depend on it.
  BOOLEAN Smm =
      !EFI_ERROR(Test.BootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, nullptr, &Communication));
  BOOLEAN Locked =
      !EFI_ERROR(Test.BootServices->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &ReadyToLock));
  EFI_STATUS Status =
      Test.RuntimeServices->GetVariable(u"CapsuleLongModeBuffer", &CAPSULE_VARIABLE_GUID, &Attributes, &Size, &Record);
  UINT32 Bits = CpuAddressBits();
  // Zero stands for a missing CPU HOB or a width below 30 bits, and makes the check fail.
  UINT64 TablePages = Bits >= 30 ? TablePagesFor(Bits) : 0;
  Line Detail;
  Detail.Text("ready-to-lock protocol ")
      .Dec(Locked)
      .Text(", SMM communication protocol ")
      .Dec(Smm)
      .Text("; variable status ")
      .Hex(Status)
      .Text(" attributes ")
      .Dec(Attributes)
      .Text(" size ")
      .Dec(Size)
      .Text("; CPU HOB address bits ")
      .Dec(Bits)
      .Text(" -> ")
      .Dec(TablePages)
      .Text(" table pages");
  BOOLEAN Pass = Locked && Status == EFI_SUCCESS && Attributes == CAPSULE_LONG_MODE_BUFFER_ATTRIBUTES &&
                 Size == sizeof(Record) && TablePages != 0;
  if (Pass) {
    // Both areas are checked before the results are combined, so the report describes the stack
    // even when the page tables fail.
    BOOLEAN Tables = AreaIsReserved("page tables", Record.PageTableBase, TablePages * EFI_PAGE_SIZE, Detail);
    BOOLEAN Stack = AreaIsReserved("stack", Record.StackBase, Record.StackSize, Detail);
    BOOLEAN Apart = Record.StackBase >= Record.PageTableBase + TablePages * EFI_PAGE_SIZE ||
                    Record.StackBase + Record.StackSize <= Record.PageTableBase;
    Pass = Tables && Stack && Apart && Record.StackSize == LONG_MODE_STACK_SIZE;
  }
  Report("longmode", Pass, Detail);
}
