// "install": makes the boot manager load the capsule driver and the two
// providers on every later boot, as Driver0000-0002 with DriverOrder. The
// order is 0,1,2 (the driver before the platform service, which it then
// waits for) unless fw_cfg opt/capsule-test/driver-order gives another,
// such as "1,0,2". An order that names 3 as well ("0,1,2,3") also installs
// the test device as Driver0003.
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
    {u"Driver0003", u"Test device", u"\\EFI\\CAPSULE\\test-device.efi"},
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

#define OPTION_COUNT (sizeof(Options) / sizeof(Options[0]))
// Without the test device.
#define REQUIRED_OPTIONS 3U

static UINTN TextLength(const char *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// "a,b,c" or "a,b,c,d" with one digit each, every option of the count
// once; answers the count, or 0.
static UINTN ReadOrder(UINT16 Order[OPTION_COUNT]) {
  char Text[16] = "0,1,2";
  ReadFwCfgFile("opt/capsule-test/driver-order", Text, sizeof(Text));
  UINTN Count = (TextLength(Text) + 1) / 2;
  if (Count < REQUIRED_OPTIONS || Count > OPTION_COUNT) {
    return 0;
  }
  UINT32 Seen = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    char Digit = Text[Index * 2];
    char After = Text[Index * 2 + 1];
    if (Digit < '0' || Digit >= (char)('0' + Count) || After != (Index + 1 < Count ? ',' : 0)) {
      return 0;
    }
    Order[Index] = (UINT16)(Digit - '0');
    Seen |= 1U << Order[Index];
  }
  return Seen == (1U << Count) - 1 ? Count : 0;
}

VOID RunInstall(VOID) {
  UINT16 Order[OPTION_COUNT];
  UINTN Count = ReadOrder(Order);
  if (Count == 0) {
    Report("install", FALSE, Line().Text("driver-order must list 0, 1 and 2 (and 3) once each, as in 1,0,2"));
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_STATUS Status = WriteDriverOption(&Options[Index]);
    if (EFI_ERROR(Status)) {
      Report("install", FALSE, Line().Text("writing ").Wide(Options[Index].VariableName).Text(" gave ").Hex(Status));
      return;
    }
  }
  EFI_STATUS Status = Test.RuntimeServices->SetVariable(
      u"DriverOrder", &EFI_GLOBAL_VARIABLE_GUID, LOAD_OPTION_VARIABLE_ATTRIBUTES, Count * sizeof(Order[0]), Order);
  Line Detail;
  Detail.Text("Driver0000-000").Dec(Count - 1).Text(", DriverOrder ");
  for (UINTN Index = 0; Index < Count; Index++) {
    Detail.Text(Index == 0 ? "" : ",").Dec(Order[Index]);
  }
  Report("install", !EFI_ERROR(Status), Detail.Text(" status ").Hex(Status));
}
