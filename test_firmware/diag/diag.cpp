// capsule-diag: for bringing the capsule driver up on a board. Run it from
// a UEFI shell or as a boot option. It lists
//   - the capsule group tables in the system table, recognised by their
//     shape (CapsuleStart is the table address + 12, every capsule has the
//     table's GUID and sizes that fit together),
//   - the "CapsuleLongModeBuffer" variable and the memory types of its areas,
//   - whether UpdateCapsule and QueryCapsuleCapabilities in the runtime
//     services table lie in a loaded image, and which.
#include "capsule_header.h"
#include "common/bytes.h"
#include "common/loaded_images.h"
#include "common/memory_map.h"
#include "diag/console.h"
#include "guids.h"
#include "long_mode_buffer.h"

// Tables above this many capsules are not taken for group tables.
#define MAX_GROUP_CAPSULES 1024U
#define PREVIEW_BYTES 16U

static EFI_BOOT_SERVICES *BootServices;

// The capsule count when Table has the group table shape under Guid, else 0.
static UINT32 GroupTableCapsules(const EFI_GUID *Guid, const UINT8 *Table) {
  CAPSULE_GROUP_TABLE Head;
  CopyBytes(&Head, Table, sizeof(Head));
  if (Head.CapsuleStart != (UINT64)(UINTN)Table + sizeof(Head) || Head.CapsuleNumber == 0 ||
      Head.CapsuleNumber > MAX_GROUP_CAPSULES) {
    return 0;
  }
  const UINT8 *Capsule = Table + sizeof(Head);
  for (UINT32 Index = 0; Index < Head.CapsuleNumber; Index++) {
    EFI_CAPSULE_HEADER Header;
    CopyBytes(&Header, Capsule, sizeof(Header));
    if (!SameGuid(&Header.CapsuleGuid, Guid) || Header.CapsuleImageSize < sizeof(Header) ||
        Header.HeaderSize > Header.CapsuleImageSize) {
      return 0;
    }
    Capsule += Header.CapsuleImageSize;
  }
  return Head.CapsuleNumber;
}

static VOID ListGroupTable(const EFI_GUID *Guid, const UINT8 *Table, UINT32 Count) {
  MEMORY_RANGE_INFO Info = LookUpAddress(BootServices, (UINT64)(UINTN)Table);
  Say(Line()
          .Text("group table ")
          .Guid(Guid)
          .Text(" at ")
          .Hex((UINT64)(UINTN)Table)
          .Text(": ")
          .Dec(Count)
          .Text(" capsule(s), in ")
          .Text(MemoryTypeName(Info.Type)));
  const UINT8 *Capsule = Table + sizeof(CAPSULE_GROUP_TABLE);
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_CAPSULE_HEADER Header;
    CopyBytes(&Header, Capsule, sizeof(Header));
    UINT32 BodySize = Header.CapsuleImageSize - Header.HeaderSize;
    Say(Line()
            .Text("  capsule ")
            .Dec(Index)
            .Text(": size ")
            .Dec(Header.CapsuleImageSize)
            .Text(", header ")
            .Dec(Header.HeaderSize)
            .Text(", flags ")
            .Hex(Header.Flags)
            .Text(", body starts ")
            .Bytes(Capsule + Header.HeaderSize, BodySize < PREVIEW_BYTES ? BodySize : PREVIEW_BYTES));
    Capsule += Header.CapsuleImageSize;
  }
}

static VOID ListGroupTables(const EFI_SYSTEM_TABLE *SystemTable) {
  UINT32 Tables = 0;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    const UINT8 *Table = (const UINT8 *)Entry->VendorTable;
    UINT32 Count = Table != nullptr ? GroupTableCapsules(&Entry->VendorGuid, Table) : 0;
    if (Count != 0) {
      ListGroupTable(&Entry->VendorGuid, Table, Count);
      Tables++;
    }
  }
  Say(Line().Text("capsule group tables: ").Dec(Tables));
}

static VOID DescribeArea(const char *Name, UINT64 Base, UINT64 Size) {
  MEMORY_RANGE_INFO Info = LookUpAddress(BootServices, Base);
  BOOLEAN Nvs = RangeHasType(BootServices, Base, Size, EfiACPIMemoryNVS);
  Say(Line()
          .Text("  ")
          .Text(Name)
          .Text(" ")
          .Hex(Base)
          .Text(" size ")
          .Hex(Size)
          .Text(": ")
          .Text(Info.Found ? MemoryTypeName(Info.Type) : "not in the memory map")
          .Text(Nvs ? ", all of it EfiACPIMemoryNVS" : ", not all EfiACPIMemoryNVS")
          .Text(Base + Size <= 0x100000000ULL ? ", below 4 GiB" : ", reaches above 4 GiB"));
}

static VOID ShowLongModeBuffer(EFI_RUNTIME_SERVICES *RuntimeServices) {
  CAPSULE_LONG_MODE_BUFFER Record = {0, 0, 0};
  UINTN Size = sizeof(Record);
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      RuntimeServices->GetVariable(u"CapsuleLongModeBuffer", &CAPSULE_VARIABLE_GUID, &Attributes, &Size, &Record);
  if (Status != EFI_SUCCESS || Size != sizeof(Record)) {
    Say(Line().Text("long-mode buffer: variable CapsuleLongModeBuffer status ").Hex(Status).Text(" size ").Dec(Size));
    return;
  }
  Say(Line().Text("long-mode buffer: attributes ").Dec(Attributes).Text(", size ").Dec(Size));
  // The record has no size for the page-table area: its first page is
  // checked, and the pages its memory map entry holds from there are shown.
  DescribeArea("page tables", Record.PageTableBase, EFI_PAGE_SIZE);
  Say(Line()
          .Text("    memory map entry holds ")
          .Dec(LookUpAddress(BootServices, Record.PageTableBase).PagesFromAddress)
          .Text(" pages from the page-table base"));
  DescribeArea("stack", Record.StackBase, Record.StackSize);
}

static VOID ShowOwner(const char *Service, UINT64 Address) {
  LOADED_IMAGE_ENTRY Owner = FindImageContaining(BootServices, Address);
  Line Text;
  Text.Text(Service).Text(" ").Hex(Address).Text(": ");
  if (Owner.Handle == nullptr) {
    Say(Text.Text("in no loaded image"));
    return;
  }
  const CHAR16 *Name = FilePathText(Owner.Image->FilePath);
  const EFI_GUID *FileName = FirmwareFileName(Owner.Image->FilePath);
  UINT64 Base = (UINT64)(UINTN)Owner.Image->ImageBase;
  Text.Text("image ").Hex(Base).Text(" + ").Hex(Address - Base).Text(" (");
  if (Name != nullptr) {
    Text.Wide(Name);
  } else if (FileName != nullptr) {
    Text.Text("firmware file ").Guid(FileName);
  } else {
    Text.Text("no file path");
  }
  Say(Text.Text(")"));
}

extern "C" EFI_STATUS EFIAPI DiagMain(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  BootServices = SystemTable->BootServices;
  ConsoleInit(SystemTable);
  Say(Line().Text("capsule-diag: capsule driver bring-up report"));
  ListGroupTables(SystemTable);
  ShowLongModeBuffer(SystemTable->RuntimeServices);
  ShowOwner("UpdateCapsule", (UINT64)(UINTN)SystemTable->RuntimeServices->UpdateCapsule);
  ShowOwner("QueryCapsuleCapabilities", (UINT64)(UINTN)SystemTable->RuntimeServices->QueryCapsuleCapabilities);
  Say(Line().Text("capsule-diag: end"));
  return EFI_SUCCESS;
}
