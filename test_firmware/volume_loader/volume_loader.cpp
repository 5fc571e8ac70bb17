// Driver0000 of the volume setup, in place of the capsule driver's file:
// brings the driver in through the DXE core, as a platform's firmware
// volume would. It reads the volume QEMU hands over as the fw_cfg file
// opt/capsule-test/volume into pages it never frees (the DXE core reads the
// volume's files from there, and keeps a handle for it), has the DXE core
// process it and runs the dispatcher, which loads each file whose
// dependency expression holds. Reports on the debug console.
#include "common/bytes.h"
#include "common/debug_console.h"
#include "common/fw_cfg.h"
#include "guids.h"
#include "pi_dxe.h"

#define VOLUME_FILE "opt/capsule-test/volume"

static DXE_SERVICES *FindDxeServices(const EFI_SYSTEM_TABLE *System) {
  for (UINTN Index = 0; Index < System->NumberOfTableEntries; Index++) {
    if (SameGuid(&System->ConfigurationTable[Index].VendorGuid, &DXE_SERVICES_TABLE_GUID)) {
      return (DXE_SERVICES *)System->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// The volume in fresh boot-time pages; 0 when there is none or no memory.
static EFI_PHYSICAL_ADDRESS ReadVolume(EFI_BOOT_SERVICES *BootServices, UINT32 Size) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (Size == 0 || EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES(Size),
                                                         &Address))) {
    return 0;
  }
  return ReadFwCfgBytes(VOLUME_FILE, (VOID *)(UINTN)Address, Size) ? Address : 0;
}

extern "C" EFI_STATUS EFIAPI VolumeLoaderEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  DXE_SERVICES *Dxe = FindDxeServices(SystemTable);
  UINT32 Size = FwCfgFileSize(VOLUME_FILE);
  EFI_PHYSICAL_ADDRESS Volume = ReadVolume(SystemTable->BootServices, Size);
  Line Report;
  Report.Text("OBSERVED volume-loader ");
  if (Dxe == nullptr || Volume == 0) {
    DebugLine(
        Report.Text("FAILED: DXE services ").Hex((UINT64)(UINTN)Dxe).Text(", volume of ").Dec(Size).Text(" bytes"));
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE VolumeHandle = nullptr;
  EFI_STATUS Processed = Dxe->ProcessFirmwareVolume((const VOID *)(UINTN)Volume, Size, &VolumeHandle);
  Report.Text("volume of ").Dec(Size).Text(" bytes at ").Hex(Volume).Text(": ProcessFirmwareVolume ").Hex(Processed);
  if (!EFI_ERROR(Processed)) {
    Report.Text(", Dispatch ").Hex(Dxe->Dispatch());
  }
  DebugLine(Report);
  return EFI_SUCCESS;
}
