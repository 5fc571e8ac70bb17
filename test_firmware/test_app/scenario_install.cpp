// "install": makes the boot manager load the capsule driver and the two
// providers on every later boot, as Driver0000-0002 with DriverOrder. The
// order is 0,1,2 (the driver before the platform service, which it then
// waits for) unless fw_cfg opt/capsule-test/driver-order gives another,
// such as "1,0,2"; the options it lists are the ones written. With fw_cfg
// opt/capsule-test/driver-source "volume", Driver0000 is the volume loader
// instead of the driver's file: the DXE core then dispatches the driver from
// its firmware volume. Secure Boot setups add 3 and 4, the driver unsigned
// and with one byte changed, which the firmware must refuse, and end with
// their keys enrolled. The fwupd runs add 5, the test device.
#include "common/bytes.h"
#include "common/fw_cfg.h"
#include "test_app/device_paths.h"
#include "test_app/enrol_keys.h"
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
    {u"Driver0003", u"Capsule runtime driver, unsigned", u"\\EFI\\CAPSULE\\capsule-runtime-unsigned.efi"},
    {u"Driver0004", u"Capsule runtime driver, one byte changed", u"\\EFI\\CAPSULE\\capsule-runtime-tampered.efi"},
    {u"Driver0005", u"Test device", u"\\EFI\\CAPSULE\\test-device.efi"},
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

// "a,b,c" with one digit each, every option at most once; the count, or 0.
static UINTN ReadOrder(UINT16 Order[OPTION_COUNT]) {
  char Text[2 * OPTION_COUNT + 1] = "0,1,2";
  ReadFwCfgFile("opt/capsule-test/driver-order", Text, sizeof(Text));
  UINT32 Seen = 0;
  UINTN Count = 0;
  for (const char *Digit = Text; Count < OPTION_COUNT; Digit += 2) {
    UINT32 Option = (UINT32)(Digit[0] - '0');
    if (Option >= OPTION_COUNT || (Seen & (1U << Option)) != 0 || (Digit[1] != ',' && Digit[1] != 0)) {
      return 0;
    }
    Seen |= 1U << Option;
    Order[Count++] = (UINT16)Option;
    if (Digit[1] == 0) {
      return Count;
    }
  }
  return 0;
}

static VOID DescribeOrder(const UINT16 *Order, UINTN Count, Line &Detail) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Detail.Text(Index == 0 ? "" : ",").Dec(Order[Index]);
  }
}

VOID RunInstall(VOID) {
  UINT16 Order[OPTION_COUNT];
  UINTN Count = ReadOrder(Order);
  if (Count == 0) {
    Report("install", FALSE, Line().Text("driver-order must list options 0 to 5 at most once each, as in 1,0,2"));
    return;
  }
  const BOOLEAN FromVolume = DriverFromVolume();
  for (UINTN Index = 0; Index < Count; Index++) {
    const DRIVER_OPTION *Option = Order[Index] == 0 && FromVolume ? &VolumeLoaderOption : &Options[Order[Index]];
    EFI_STATUS Status = WriteDriverOption(Option);
    if (EFI_ERROR(Status)) {
      Report("install", FALSE, Line().Text("writing ").Wide(Option->VariableName).Text(" gave ").Hex(Status));
      return;
    }
  }
  EFI_STATUS Status = Test.RuntimeServices->SetVariable(u"DriverOrder", &EFI_GLOBAL_VARIABLE_GUID,
                                                        LOAD_OPTION_VARIABLE_ATTRIBUTES, Count * sizeof(UINT16), Order);
  Line Detail;
  Detail.Text("Driver#### and DriverOrder ");
  DescribeOrder(Order, Count, Detail);
  Detail.Text(FromVolume ? ", Driver0000 the volume loader" : "");
  Report("install", !EFI_ERROR(Status), Detail.Text(" status ").Hex(Status));
  if (!EFI_ERROR(Status) && SecureBootKeysGiven()) {
    EnrolSecureBootKeys();
  }
}
