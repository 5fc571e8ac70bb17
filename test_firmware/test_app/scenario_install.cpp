// "install": makes the boot manager load the capsule driver and the two
// providers on every later boot, as Driver0000-0002 with DriverOrder.
#include "common/bytes.h"
#include "test_app/device_paths.h"
#include "test_app/scenarios.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

#define LOAD_OPTION_VARIABLE_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

typedef struct {
  const CHAR16 *VariableName;
  const CHAR16 *Description;
  const CHAR16 *FilePath;
} DRIVER_OPTION;

static const DRIVER_OPTION Options[] = {
    {u"Driver0000", u"Capsule runtime driver", u"\\EFI\\CAPSULE\\capsule-runtime.efi"},
    {u"Driver0001", u"Test platform service", u"\\EFI\\CAPSULE\\platform-service.efi"},
    {u"Driver0002", u"Test capsule update protocol", u"\\EFI\\CAPSULE\\update-protocol.efi"},
};

static EFI_STATUS WriteDriverOption(const DRIVER_OPTION *Option) {
  UINTN PathSize = 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = FileOnOwnVolume(Option->FilePath, &PathSize);
  if (Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN DescriptionSize = (WideLength(Option->Description) + 1) * sizeof(CHAR16);
  UINTN Size = sizeof(EFI_LOAD_OPTION_FIXED) + DescriptionSize + PathSize;
  UINT8 *Record = (UINT8 *)AllocateZeroed(Size);
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_LOAD_OPTION_FIXED Fixed = {LOAD_OPTION_ACTIVE, (UINT16)PathSize};
  CopyBytes(Record, &Fixed, sizeof(Fixed));
  CopyBytes(Record + sizeof(Fixed), Option->Description, DescriptionSize);
  CopyBytes(Record + sizeof(Fixed) + DescriptionSize, Path, PathSize);
  return Test.RuntimeServices->SetVariable(Option->VariableName, &EFI_GLOBAL_VARIABLE_GUID,
                                           LOAD_OPTION_VARIABLE_ATTRIBUTES, Size, Record);
}

VOID RunInstall(VOID) {
  UINT16 Order[sizeof(Options) / sizeof(Options[0])];
  for (UINTN Index = 0; Index < sizeof(Options) / sizeof(Options[0]); Index++) {
    EFI_STATUS Status = WriteDriverOption(&Options[Index]);
    if (EFI_ERROR(Status)) {
      Report("install", FALSE, Line().Text("writing ").Wide(Options[Index].VariableName).Text(" gave ").Hex(Status));
      return;
    }
    Order[Index] = (UINT16)Index;
  }
  EFI_STATUS Status = Test.RuntimeServices->SetVariable(u"DriverOrder", &EFI_GLOBAL_VARIABLE_GUID,
                                                        LOAD_OPTION_VARIABLE_ATTRIBUTES, sizeof(Order), Order);
  Report("install", !EFI_ERROR(Status), Line().Text("Driver0000-0002, DriverOrder status ").Hex(Status));
}
