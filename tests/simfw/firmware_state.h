// Where the firmware is in its life: boot time, the address switch, runtime.
#pragma once

namespace simfw {

struct FirmwareState {
  bool BootServicesExited = false;
  bool SwitchingToVirtual = false;  // inside SetVirtualAddressMap
  bool Virtual = false;             // after SetVirtualAddressMap
};

}  // namespace simfw
