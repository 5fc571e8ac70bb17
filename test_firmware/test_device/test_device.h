// The test device's parts: its state, its ESRT entry, the firmware update
// it performs from a capsule, and the check of the capsule services.
#pragma once
#include "tf_esrt.h"
#include "tf_test_device.h"
#include "tf_uefi.h"

typedef struct {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  TEST_DEVICE_STATE State;
  // The device's entry in the installed ESRT (installed before anything
  // can hand the device a capsule).
  EFI_SYSTEM_RESOURCE_ENTRY *Entry;
} TEST_DEVICE;

extern TEST_DEVICE Device;

// device_state.cpp: the state from its variable; on the run's first boot,
// the first version and the capsule flags of fw_cfg
// opt/capsule-test/device-capsule-flags (hexadecimal).
VOID LoadDeviceState(VOID);
VOID SaveDeviceState(VOID);

// esrt_table.cpp: installs the ESRT with the device's entry, or refreshes
// the entry from the state; both log it as "OBSERVED device-esrt".
EFI_STATUS InstallEsrt(VOID);
VOID RefreshEsrtEntry(VOID);

// firmware_update.cpp: takes a capsule addressed to the device, checks its
// body and records the attempt in the state, the variable and the ESRT
// entry. Route names where it came from, for the log.
VOID UpdateFromCapsule(const EFI_CAPSULE_HEADER *Capsule, const char *Route);

// service_owner.cpp: TRUE when the runtime table's UpdateCapsule and
// QueryCapsuleCapabilities both lie in the image loaded from
// capsule-runtime.efi; reports "RESULT capsule-services" on the debug
// console and the firmware console.
BOOLEAN CapsuleServicesAreTheDriver(VOID);

// reset_log.cpp: "RESET type <n> status <s>" on the debug console whenever
// anyone calls ResetSystem at boot time (fwupd's updater or the driver).
VOID LogResets(VOID);
