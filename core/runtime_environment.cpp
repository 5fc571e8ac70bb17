#include "core/runtime_environment.h"

#include "core/configuration_table.h"
#include "core/memory.h"
#include "driver_globals.h"
#include "guids.h"
#include "persist/persistence.h"

// Room for the descriptors that allocating the map buffer may add.
#define MEMORY_MAP_MARGIN (8 * sizeof(EFI_MEMORY_DESCRIPTOR))

VOID InitializeRuntimeEnvironment(EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;

  DriverGlobals.RuntimeServices = SystemTable->RuntimeServices;
  DriverGlobals.RuntimeServicesForCalls = SystemTable->RuntimeServices;
  // This copy stays at its boot-time address, so ConvertRuntimePointer can still call through it
  // while the handlers convert the other two, in whatever order they run.
  DriverGlobals.RuntimeServicesAtBoot = SystemTable->RuntimeServices;
  DriverGlobals.SystemTable = SystemTable;
  DriverGlobals.BootServices = BootServices;

  // The statuses are not checked here: a failed creation leaves the event null, and DriverEntry
  // tests both events for that.
  CreateDriverEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnVirtualAddressChange, &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE,
                    &DriverGlobals.VirtualAddressChangeEvent);
  CreateDriverEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServices, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
                    &DriverGlobals.ExitBootServicesEvent);

  FindConfigurationTable(&DXE_SERVICES_TABLE_GUID, (VOID **)&DriverGlobals.DxeServices);
  FindConfigurationTable(&HOB_LIST_GUID, (VOID **)&DriverGlobals.HobList);

  // That event converts PlatformService. Without it a service found now
  // would be called at runtime through its boot-time address, so the driver
  // goes without one: the save path then answers EFI_UNSUPPORTED.
  if (IsImageInRuntimeMemory() &&
      EFI_ERROR(CreateDriverEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnRuntimeAddressChange, nullptr,
                                  &DriverGlobals.RuntimeAddressChangeEvent))) {
    return;
  }
  DiscoverPlatformService();
}

EFI_STATUS CreateDriverEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const EFI_GUID *Group,
                             EFI_EVENT *Event) {
  EFI_BOOT_SERVICES *BootServices = DriverGlobals.BootServices;
  const EFI_STATUS Status = Group != nullptr
                          ? BootServices->CreateEventEx(Type, NotifyTpl, NotifyFunction, nullptr, Group, Event)
                          : BootServices->CreateEvent(Type, NotifyTpl, NotifyFunction, nullptr, Event);
  if (EFI_ERROR(Status)) {
    *Event = nullptr;
    return Status;
  }
  // A null handle names no event to be signalled or closed: as good as none.
  return *Event == nullptr ? EFI_OUT_OF_RESOURCES : Status;
}

VOID NotifyOnProtocolInstall(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY NotifyFunction, BOOLEAN SignalNow,
                             EFI_EVENT *Event) {
  VOID *Registration = nullptr;

  if (EFI_ERROR(CreateDriverEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, nullptr, Event))) {
    return;
  }
  const EFI_STATUS Status = DriverGlobals.BootServices->RegisterProtocolNotify(Protocol, *Event, &Registration);
  if (SignalNow) {
    DriverGlobals.BootServices->SignalEvent(*Event);
  }
  // Unregistered, the event would wait for an installation never reported.
  if (EFI_ERROR(Status)) {
    CloseDriverEvent(Event);
  }
}

// Clearing the handle makes a second close do nothing.
VOID CloseDriverEvent(EFI_EVENT *Event) {
  if (*Event != nullptr) {
    DriverGlobals.BootServices->CloseEvent(*Event);
    *Event = nullptr;
  }
}

// Works after a partial start too: DriverGlobals begins zeroed, so an event that was not created
// is null and is skipped.
VOID ShutdownRuntimeEnvironment(VOID) {
  CloseDriverEvent(&DriverGlobals.VirtualAddressChangeEvent);
  CloseDriverEvent(&DriverGlobals.ExitBootServicesEvent);
  CloseDriverEvent(&DriverGlobals.RuntimeAddressChangeEvent);
  CloseDriverEvent(&DriverGlobals.PlatformServiceArrivalEvent);
}

// The first descriptor that holds Address decides.
static BOOLEAN IsAddressInRuntimeMemory(const UINT8 *Map, UINTN MapSize, UINTN DescriptorSize,
                                        EFI_PHYSICAL_ADDRESS Address) {
  // The stride is the firmware's DescriptorSize, which may exceed the structure: with 48-byte
  // entries only the first 40 bytes of each are read. The subtraction keeps a short last entry
  // from being read past the map.
  for (UINTN Offset = 0; Offset < MapSize && MapSize - Offset >= sizeof(EFI_MEMORY_DESCRIPTOR);
       Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    CopyMemory(&Descriptor, Map + Offset, sizeof(Descriptor));
    // The first test keeps the subtraction from wrapping, and dividing avoids multiplying a page
    // count that could overflow. For two pages at 0x100000, address 0x101FFF gives page 1 and
    // matches, while 0x102000 gives page 2 and does not.
    if (Address >= Descriptor.PhysicalStart &&
        (Address - Descriptor.PhysicalStart) / EFI_PAGE_SIZE < Descriptor.NumberOfPages) {
      return (Descriptor.Attribute & EFI_MEMORY_RUNTIME) != 0;
    }
  }
  return FALSE;
}

// FALSE also covers a map that could not be fetched.
BOOLEAN IsImageInRuntimeMemory(VOID) {
  EFI_BOOT_SERVICES *BootServices = DriverGlobals.BootServices;
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  VOID *Map = nullptr;
  BOOLEAN InRuntimeMemory = FALSE;

  // A zero size asks only for the space needed, so EFI_BUFFER_TOO_SMALL is the expected answer and
  // any other status ends the check.
  if (BootServices->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion) !=
      EFI_BUFFER_TOO_SMALL) {
    return FALSE;
  }
  MapSize += MEMORY_MAP_MARGIN;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, MapSize, &Map)) || Map == nullptr) {
    return FALSE;
  }
  if (!EFI_ERROR(BootServices->GetMemoryMap(&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &MapKey, &DescriptorSize,
                                            &DescriptorVersion)) &&
      DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    // The function's own address stands for the whole image.
    InRuntimeMemory = IsAddressInRuntimeMemory((const UINT8 *)Map, MapSize, DescriptorSize,
                                               (EFI_PHYSICAL_ADDRESS)(UINTN)&IsImageInRuntimeMemory);
  }
  BootServices->FreePool(Map);
  return InRuntimeMemory;
}

VOID ConvertRuntimePointer(UINTN DebugDisposition, VOID **Address) {
  // A pointer left at its boot-time address would fault at its first use
  // once the OS maps runtime memory elsewhere; null makes each runtime path
  // answer as without it.
  if (EFI_ERROR(DriverGlobals.RuntimeServicesAtBoot->ConvertPointer(DebugDisposition, Address))) {
    *Address = nullptr;
  }
}

// Nothing here clears the flag again; from then on CopyMemory avoids AVX and UpdateCapsule refuses
// immediate sets.
VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) { DriverGlobals.AtRuntime = TRUE; }

VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID *) {
  ConvertRuntimePointer(CONVERT_REQUIRED_POINTER, (VOID **)&DriverGlobals.RuntimeServicesForCalls);
  DriverGlobals.VirtualAddressing = TRUE;
}

VOID EFIAPI OnRuntimeAddressChange(EFI_EVENT, VOID *) {
  if (DriverGlobals.PlatformService != nullptr) {
    ConvertRuntimePointer(CONVERT_IMAGE_POINTER, (VOID **)&DriverGlobals.PlatformService);
  }
  ConvertRuntimePointer(CONVERT_IMAGE_POINTER, (VOID **)&DriverGlobals.RuntimeServices);
}
