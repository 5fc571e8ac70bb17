// The build of the driver a test runs: the host library linked into the
// test binary, or the shipped image loaded into the simulated firmware as
// firmware loads it. One per process, named by the environment variable
// CAPSULE_DRIVER_BACKEND (HostBuild, the default, or ShippedImage); ctest
// registers the driver tests once for each.
#pragma once
#include <memory>

#include "efi_tables.h"
#include "firmware.h"

namespace simfw {

class DriverBackend {
 public:
  virtual ~DriverBackend() = default;
  // A fresh driver for fw, as for a newly loaded image (a new case or a warm
  // reset).
  virtual void Prepare(Firmware &fw) = 0;
  // The driver's entry point.
  virtual EFI_STATUS Start(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) = 0;
};

std::unique_ptr<DriverBackend> MakeHostBuildBackend();
std::unique_ptr<DriverBackend> MakeShippedImageBackend();
// The one CAPSULE_DRIVER_BACKEND names.
std::unique_ptr<DriverBackend> MakeSelectedBackend();
bool RunsShippedImage();

}  // namespace simfw
