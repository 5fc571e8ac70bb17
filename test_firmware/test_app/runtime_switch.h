// Leaves boot services and switches the firmware to virtual addressing the
// way an operating system would, then takes the old physical addresses of
// every runtime region away, so that any pointer the firmware (or a driver)
// forgot to convert faults instead of working by chance.
#pragma once
#include "common/line.h"
#include "tf_uefi.h"

// Runtime regions appear at their physical address plus this.
#define RUNTIME_VIRTUAL_OFFSET 0x0000100000000000ULL

// Allocates what the switch needs; call at boot time.
BOOLEAN PrepareRuntimeSwitch(VOID);

// ExitBootServices, SetVirtualAddressMap, revocation. On success Test holds
// the virtual system table and runtime services and no boot services.
// On failure Detail says why; boot services may be gone.
BOOLEAN SwitchToRuntime(Line &Detail);
