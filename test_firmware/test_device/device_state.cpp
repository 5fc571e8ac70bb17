/*
 * Keeps the test device's state in a non-volatile variable, so that it outlasts a reset, and
 * starts from fixed versions and the fw_cfg flags when no usable copy is stored.
 */
#include "common/fw_cfg.h"
#include "test_device/test_device.h"
#include "tf_guids.h"

#define STATE_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

static UINT32 ParseHex(const char *Text) {
  UINT32 Value = 0;
  for (; *Text != 0; Text++) {
    char Digit = *Text;
    UINT32 Nibble = Digit >= '0' && Digit <= '9'   ? (UINT32)(Digit - '0')
                    : Digit >= 'a' && Digit <= 'f' ? (UINT32)(Digit - 'a' + 10)
                    : Digit >= 'A' && Digit <= 'F' ? (UINT32)(Digit - 'A' + 10)
                                                   : 0;
    // A character that is no hex digit counts as 0, so "0x12" gives 0x12; of more than eight
    // digits the last eight remain.
    Value = Value << 4 | Nibble;
  }
  return Value;
}

static TEST_DEVICE_STATE FirstState(VOID) {
  char Flags[16] = "0";
  ReadFwCfgFile("opt/capsule-test/device-capsule-flags", Flags, sizeof(Flags));
  return {TEST_DEVICE_FIRST_VERSION, TEST_DEVICE_FIRST_VERSION, ParseHex(Flags), 0, LAST_ATTEMPT_STATUS_SUCCESS};
}

VOID LoadDeviceState(VOID) {
  UINTN Size = sizeof(Device.State);
  UINT32 Attributes = 0;
  if (EFI_ERROR(Device.RuntimeServices->GetVariable(TEST_DEVICE_STATE_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size,
                                                    &Device.State)) ||
      Size != sizeof(Device.State)) {
    // The fw_cfg flags count only here: once a state is saved, later boots keep the flags in it. A
    // stored state of another size is replaced too.
    Device.State = FirstState();
    SaveDeviceState();
  }
}

VOID SaveDeviceState(VOID) {
  Device.RuntimeServices->SetVariable(TEST_DEVICE_STATE_VARIABLE, &TEST_VARIABLE_GUID, STATE_ATTRIBUTES,
                                      sizeof(Device.State), &Device.State);
}
