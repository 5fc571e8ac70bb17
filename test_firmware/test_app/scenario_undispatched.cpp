// "undispatched" (volume setup, given the volume whose dependency
// expression names a protocol nobody installs): the DXE core has the volume
// but has not started the driver, so no image of it is loaded. Then the
// test installs that protocol and runs the dispatcher again: the driver
// starts now and the load checks hold, so the expression, and nothing
// else, held it back.
#include "guids.h"
#include "pi_dxe.h"
#include "test_app/driver_image.h"
#include "test_app/scenarios.h"
#include "test_app/test_context.h"
#include "volume_guids.h"

static UINT64 DependencyInterface = 0x544E454D;  // "MENT"

VOID RunUndispatched(VOID) {
  Line How;
  LOADED_IMAGE_ENTRY Driver = FindCapsuleDriver(How);
  Report("undispatched", Driver.Handle == nullptr,
         Line()
             .Text("capsule driver before its dependency is met: ")
             .Text(Driver.Handle == nullptr ? "not loaded" : How.Get()));
  DXE_SERVICES *Dxe = (DXE_SERVICES *)FindTable(&DXE_SERVICES_TABLE_GUID);
  if (Dxe == nullptr) {
    Report("undispatched", FALSE, Line().Text("no DXE services table"));
    return;
  }
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Installed = Test.BootServices->InstallProtocolInterface(&Handle, &UNMET_DEPENDENCY_PROTOCOL_GUID,
                                                                     EFI_NATIVE_INTERFACE, &DependencyInterface);
  EFI_STATUS Dispatched = Dxe->Dispatch();
  Report("undispatched", !EFI_ERROR(Installed) && Dispatched == EFI_SUCCESS,
         Line().Text("protocol installed, status ").Hex(Installed).Text("; Dispatch ").Hex(Dispatched));
  RunLoad();
}
