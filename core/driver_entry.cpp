// The image entry point.
#include "capsule/capsule_services.h"
#include "core/copy_choices.h"
#include "core/runtime_environment.h"
#include "driver_globals.h"

DRIVER_GLOBALS DriverGlobals;

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  ChooseCopiesAtEntry();
  InitializeRuntimeEnvironment(SystemTable);
  // Without these two events the runtime paths would call boot services
  // after ExitBootServices, or reset through an unconverted pointer.
  if (DriverGlobals.ExitBootServicesEvent == nullptr || DriverGlobals.VirtualAddressChangeEvent == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    Status = InitializeCapsuleServices();
  }
  if (EFI_ERROR(Status)) {
    // The firmware unloads an image whose entry fails: leave nothing behind
    // that points into it.
    WithdrawCapsuleServices();
    ShutdownRuntimeEnvironment();
  }
  return Status;
}
