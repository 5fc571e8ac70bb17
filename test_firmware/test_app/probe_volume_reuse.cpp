// Why the driver must keep the copy of a volume the DXE core refused (the
// "immediate" check of a good volume after a damaged one), taken from the
// DXE services directly: after ProcessFirmwareVolume rejects a volume, the
// same pages, freed and taken again, are refused for a good volume. The
// pages lie low in memory, where the driver's copies never were. Logged as
// an OBSERVED line; it asserts nothing about the driver.
#include "common/bytes.h"
#include "guids.h"
#include "pi_dxe.h"
#include "test_app/embedded_volumes.h"
#include "test_app/scenarios.h"
#include "test_app/test_context.h"

#define PROBE_BELOW 0x10000000ULL

static EFI_STATUS ProcessAt(DXE_SERVICES *Dxe, EFI_ALLOCATE_TYPE Where, EFI_PHYSICAL_ADDRESS *Page, const UINT8 *Volume,
                            UINTN Size) {
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Test.BootServices->AllocatePages(Where, EfiBootServicesData, EFI_SIZE_TO_PAGES(Size), Page))) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes((VOID *)(UINTN)*Page, Volume, Size);
  return Dxe->ProcessFirmwareVolume((const VOID *)(UINTN)*Page, Size, &Handle);
}

VOID ProbeVolumeAddressReuse(VOID) {
  DXE_SERVICES *Dxe = (DXE_SERVICES *)FindTable(&DXE_SERVICES_TABLE_GUID);
  EFI_PHYSICAL_ADDRESS Page = PROBE_BELOW - 1;
  if (Dxe == nullptr) {
    return;
  }
  EFI_STATUS First = ProcessAt(Dxe, AllocateMaxAddress, &Page, DamagedVolume, DamagedVolumeSize);
  Test.BootServices->FreePages(Page, EFI_SIZE_TO_PAGES(DamagedVolumeSize));
  EFI_STATUS Second = ProcessAt(Dxe, AllocateAddress, &Page, MarkerVolume, MarkerVolumeSize);
  Log(Line()
          .Text("OBSERVED firmware-volume-address-reuse: damaged volume at ")
          .Hex(Page)
          .Text(" status ")
          .Hex(First)
          .Text("; pages freed and taken again; good volume there: status ")
          .Hex(Second));
}
