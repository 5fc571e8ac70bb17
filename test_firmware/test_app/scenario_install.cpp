// "install": makes the boot manager load the capsule driver and the two
// providers on every later boot, as Driver0000-0002 with DriverOrder. The
// order is 0,1,2 (the driver before the platform service, which it then
// waits for) unless fw_cfg opt/capsule-test/driver-order gives another,
// such as "1,0,2". With fw_cfg opt/capsule-test/driver-source "volume",
// Driver0000 is the volume loader instead of the driver's file: the DXE
// core then dispatches the driver from its firmware volume.
#include "common/bytes.h"
#include "common/fw_cfg.h"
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

static const DRIVER_OPTION VolumeLoaderOption = {u"Driver0000", u"Test volume loader",
                                                 u"\\EFI\\CAPSULE\\volume-loader.efi"};

static BOOLEAN DriverFromVolume(VOID) {
  char Source[16] = "file";
  ReadFwCfgFile("opt/capsule-test/driver-source", Source, sizeof(Source));
  return BytesEqual(Source, "volume", sizeof("volume"));
}

#define OPTION_COUNT (sizeof(Options) / sizeof(Options[0]))

// "a,b,c" with one digit each, every option once.
static BOOLEAN ReadOrder(UINT16 Order[OPTION_COUNT]) {
  char Text[16] = "0,1,2";
  ReadFwCfgFile("opt/capsule-test/driver-order", Text, sizeof(Text));
  UINT32 Seen = 0;
  for (UINTN Index = 0; Index < OPTION_COUNT; Index++) {
    char Digit = Text[Index * 2];
    char After = Text[Index * 2 + 1];
    if (Digit < '0' || Digit >= (char)('0' + OPTION_COUNT) || After != (Index + 1 < OPTION_COUNT ? ',' : 0)) {
      return FALSE;
    }
    Order[Index] = (UINT16)(Digit - '0');
    Seen |= 1U << Order[Index];
  }
  return Seen == (1U << OPTION_COUNT) - 1;
}

VOID RunInstall(VOID) {
  UINT16 Order[OPTION_COUNT];
  if (!ReadOrder(Order)) {
    Report("install", FALSE, Line().Text("driver-order must list 0, 1 and 2 once each, as in 1,0,2"));
    return;
  }
  const BOOLEAN FromVolume = DriverFromVolume();
  for (UINTN Index = 0; Index < OPTION_COUNT; Index++) {
    const DRIVER_OPTION *Option = Index == 0 && FromVolume ? &VolumeLoaderOption : &Options[Index];
    EFI_STATUS Status = WriteDriverOption(Option);
    if (EFI_ERROR(Status)) {
      Report("install", FALSE, Line().Text("writing ").Wide(Option->VariableName).Text(" gave ").Hex(Status));
      return;
    }
  }
  EFI_STATUS Status = Test.RuntimeServices->SetVariable(u"DriverOrder", &EFI_GLOBAL_VARIABLE_GUID,
                                                        LOAD_OPTION_VARIABLE_ATTRIBUTES, sizeof(Order), Order);
  Report("install", !EFI_ERROR(Status),
         Line()
             .Text("Driver0000-0002, DriverOrder ")
             .Dec(Order[0])
             .Text(",")
             .Dec(Order[1])
             .Text(",")
             .Dec(Order[2])
             .Text(FromVolume ? ", Driver0000 the volume loader" : "")
             .Text(" status ")
             .Hex(Status));
}
