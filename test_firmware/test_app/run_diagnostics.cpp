// Starts the diagnostics application from the test volume, as a person
// would from the shell; the runner checks what it printed on the console.
#include "test_app/device_paths.h"
#include "test_app/scenarios.h"
#include "test_app/test_context.h"

VOID RunDiagnostics(VOID) {
  UINTN PathSize = 0;
  EFI_HANDLE Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = FileOnOwnVolume(u"\\EFI\\CAPSULE\\capsule-diag.efi", &PathSize);
  EFI_STATUS Status = Path == nullptr ? EFI_NOT_FOUND
                                      : ((EFI_IMAGE_LOAD)Test.BootServices->LoadImage)(FALSE, Test.ImageHandle, Path,
                                                                                       nullptr, 0, &Image);
  if (!EFI_ERROR(Status)) {
    Log(Line().Text("NOTE diagnostics output follows on the console"));
    Status = ((EFI_IMAGE_START)Test.BootServices->StartImage)(Image, nullptr, nullptr);
  }
  Report("diagnostics", Status == EFI_SUCCESS, Line().Text("capsule-diag.efi ran, status ").Hex(Status));
}
