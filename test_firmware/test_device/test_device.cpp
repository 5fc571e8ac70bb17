// The test device: a boot service driver, loaded after the capsule driver,
// standing for a device whose firmware the platform updates by capsule. On
// every boot it installs the ESRT with the device's entry (its state kept
// in a non-volatile variable). It takes the device's capsules from the
// capsule update protocol provider when that receives them, and at
// ready-to-boot, after the driver republished its tables, from the group
// table under the device's GUID. At ready-to-boot it also checks that the
// runtime table's capsule services are the driver's, just before the boot
// option starts; when they are not, it switches the machine off, so that no
// boot application ever calls other capsule services.
#include "test_device/test_device.h"

#include "capsule_header.h"
#include "common/bytes.h"
#include "diag/console.h"
#include "guids.h"

TEST_DEVICE Device;

static VOID EFIAPI TakeCapsule(const EFI_CAPSULE_HEADER *Capsule) { UpdateFromCapsule(Capsule, "update-protocol"); }

static TEST_DEVICE_PROTOCOL Protocol = {TakeCapsule};

static VOID TakePublishedCapsules(VOID) {
  const EFI_SYSTEM_TABLE *System = Device.SystemTable;
  for (UINTN Index = 0; Index < System->NumberOfTableEntries; Index++) {
    if (!SameGuid(&System->ConfigurationTable[Index].VendorGuid, &TEST_DEVICE_GUID)) {
      continue;
    }
    const UINT8 *Table = (const UINT8 *)System->ConfigurationTable[Index].VendorTable;
    CAPSULE_GROUP_TABLE Group;
    CopyBytes(&Group, Table, sizeof(Group));
    const UINT8 *Capsule = (const UINT8 *)(UINTN)Group.CapsuleStart;
    for (UINT32 Number = 0; Number < Group.CapsuleNumber; Number++) {
      EFI_CAPSULE_HEADER Header;
      CopyBytes(&Header, Capsule, sizeof(Header));
      UpdateFromCapsule((const EFI_CAPSULE_HEADER *)Capsule, "group-table");
      Capsule += Header.CapsuleImageSize;
    }
  }
}

// Signalled before each boot option the boot manager tries; the tables are
// taken on the first time only.
static VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) {
  static BOOLEAN Taken;
  ConsoleInit(Device.SystemTable);
  if (!Taken) {
    Taken = TRUE;
    TakePublishedCapsules();
  }
  if (!CapsuleServicesAreTheDriver()) {
    Device.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
}

extern "C" EFI_STATUS EFIAPI TestDeviceEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Device.SystemTable = SystemTable;
  Device.BootServices = SystemTable->BootServices;
  Device.RuntimeServices = SystemTable->RuntimeServices;
  LoadDeviceState();
  LogResets();
  EFI_STATUS Status = InstallEsrt();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status = Device.BootServices->InstallProtocolInterface(&Handle, &TEST_DEVICE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                         &Protocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_EVENT Event = nullptr;
  return Device.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                                            &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
}
