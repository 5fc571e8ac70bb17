/*
 * Builds a one-entry firmware resource table in boot-services pool and publishes it as a UEFI
 * configuration table. InstallEsrt must run first, since it sets the shared Device.Entry pointer
 * that RefreshEsrtEntry writes through. Later refreshes rewrite the entry in place, without
 * installing the table again.
 */
#include "common/debug_console.h"
#include "test_device/test_device.h"

// The table and its one entry, in boot-services memory (Linux reserves
// such a table itself).
typedef struct {
  EFI_SYSTEM_RESOURCE_TABLE Header;
  EFI_SYSTEM_RESOURCE_ENTRY Entries[1];
} TEST_ESRT;

VOID RefreshEsrtEntry(VOID) {
  const TEST_DEVICE_STATE &State = Device.State;
  *Device.Entry = {
      TEST_DEVICE_GUID,   ESRT_FW_TYPE_DEVICEFIRMWARE, State.FwVersion,        State.LowestSupportedFwVersion,
      State.CapsuleFlags, State.LastAttemptVersion,    State.LastAttemptStatus};
  DebugLine(Line()
                .Text("OBSERVED device-esrt version ")
                .Dec(State.FwVersion)
                .Text(" lowest ")
                .Dec(State.LowestSupportedFwVersion)
                .Text(" capsule-flags ")
                .Hex(State.CapsuleFlags)
                .Text(" last-attempt-version ")
                .Dec(State.LastAttemptVersion)
                .Text(" last-attempt-status ")
                .Dec(State.LastAttemptStatus));
}

EFI_STATUS InstallEsrt(VOID) {
  TEST_ESRT *Table = nullptr;
  EFI_STATUS Status = Device.BootServices->AllocatePool(EfiBootServicesData, sizeof(TEST_ESRT), (VOID **)&Table);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The count and the maximum count are both 1, matching the length of Entries.
  Table->Header = {1, 1, EFI_SYSTEM_RESOURCE_TABLE_FIRMWARE_RESOURCE_VERSION};
  Device.Entry = &Table->Entries[0];
  // Fills the entry before the table is published, so that it does not go out with raw pool
  // contents.
  RefreshEsrtEntry();
  return Device.BootServices->InstallConfigurationTable(&EFI_SYSTEM_RESOURCE_TABLE_GUID, Table);
}
