// "load": after the boot manager loaded the driver, the capsule entries of
// the runtime services table are the driver's own functions, and the driver
// put EFI_CAPSULE_ARCH_PROTOCOL on a new handle of its own. Also logs
// whether the table's header CRC32 is still valid.
#include "common/crc32.h"
#include "common/fw_cfg.h"
#include "guids.h"
#include "test_app/driver_image.h"
#include "test_app/scenarios.h"
#include "test_app/test_context.h"

static VOID LogTableCrc(VOID) {
  EFI_RUNTIME_SERVICES Copy = *Test.RuntimeServices;
  UINT32 Stored = Copy.Hdr.CRC32;
  Copy.Hdr.CRC32 = 0;
  UINT32 Computed = Crc32(0, &Copy, Copy.Hdr.HeaderSize < sizeof(Copy) ? Copy.Hdr.HeaderSize : sizeof(Copy));
  Log(Line()
          .Text("OBSERVED runtime-services-crc32 ")
          .Text(Stored == Computed ? "valid" : "invalid")
          .Text(" stored ")
          .Hex(Stored)
          .Text(" computed ")
          .Hex(Computed)
          .Text(" header size ")
          .Dec(Copy.Hdr.HeaderSize));
}

static BOOLEAN CheckEntries(const LOADED_IMAGE_ENTRY &Driver, Line &Detail) {
  UINT64 Base = (UINT64)(UINTN)Driver.Image->ImageBase;
  UINT64 Update = (UINT64)(UINTN)Test.RuntimeServices->UpdateCapsule;
  UINT64 Query = (UINT64)(UINTN)Test.RuntimeServices->QueryCapsuleCapabilities;
  UINT64 UpdateOffset = ReadFwCfgHex("opt/capsule-test/update-rva");
  UINT64 QueryOffset = ReadFwCfgHex("opt/capsule-test/query-rva");
  Detail.Text("image ")
      .Hex(Base)
      .Text("+")
      .Hex(Driver.Image->ImageSize)
      .Text(" code type ")
      .Dec(Driver.Image->ImageCodeType)
      .Text("; UpdateCapsule ")
      .Hex(Update)
      .Text(" (image+")
      .Hex(Update - Base)
      .Text(", map ")
      .Hex(UpdateOffset)
      .Text("); QueryCapsuleCapabilities ")
      .Hex(Query)
      .Text(" (image+")
      .Hex(Query - Base)
      .Text(", map ")
      .Hex(QueryOffset)
      .Text(")");
  return UpdateOffset != 0 && QueryOffset != 0 && Update == Base + UpdateOffset && Query == Base + QueryOffset &&
         Driver.Image->ImageCodeType == EfiRuntimeServicesCode;
}

// Handles are listed in the order they were made: the driver's own handle
// comes after its image handle. Exactly one such handle must carry the
// protocol, with a null interface and nothing else.
static BOOLEAN CheckArchHandle(EFI_HANDLE DriverHandle, Line &Detail) {
  EFI_HANDLE Handles[512];
  UINTN Size = sizeof(Handles);
  if (EFI_ERROR(((EFI_LOCATE_HANDLE)Test.BootServices->LocateHandle)(AllHandles, nullptr, nullptr, &Size, Handles))) {
    Detail.Text("; LocateHandle failed");
    return FALSE;
  }
  UINTN Count = Size / sizeof(EFI_HANDLE);
  UINTN First = 0;
  while (First < Count && Handles[First] != DriverHandle) {
    First++;
  }
  UINTN Found = 0;
  UINTN Before = 0;
  BOOLEAN Alone = FALSE;
  VOID *Interface = (VOID *)1;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Candidate = nullptr;
    if (EFI_ERROR(Test.BootServices->HandleProtocol(Handles[Index], &EFI_CAPSULE_ARCH_PROTOCOL_GUID, &Candidate))) {
      continue;
    }
    if (Index <= First) {
      Before++;
      continue;
    }
    EFI_GUID **Protocols = nullptr;
    UINTN ProtocolCount = 0;
    ((EFI_PROTOCOLS_PER_HANDLE)Test.BootServices->ProtocolsPerHandle)(Handles[Index], &Protocols, &ProtocolCount);
    Alone = ProtocolCount == 1;
    Test.BootServices->FreePool(Protocols);
    Interface = Candidate;
    Found++;
  }
  Detail.Text("; arch protocol handles after the driver image ")
      .Dec(Found)
      .Text(" (before it ")
      .Dec(Before)
      .Text("), alone on its handle ")
      .Dec(Alone)
      .Text(", interface ")
      .Hex((UINT64)(UINTN)Interface);
  return First < Count && Found == 1 && Alone && Interface == nullptr;
}

VOID RunLoad(VOID) {
  LogTableCrc();
  Line Detail;
  Detail.Text("found by ");
  LOADED_IMAGE_ENTRY Driver = FindCapsuleDriver(Detail);
  if (Driver.Handle == nullptr) {
    Report("load", FALSE, Line().Text("no loaded image of capsule-runtime.efi or of its firmware file"));
    return;
  }
  Detail.Text("; ");
  BOOLEAN Entries = CheckEntries(Driver, Detail);
  BOOLEAN Arch = CheckArchHandle(Driver.Handle, Detail);
  Report("load", Entries && Arch, Detail);
}
