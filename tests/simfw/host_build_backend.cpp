// The driver's sources built for the host and linked into the test binary:
// its globals are the test's own, zeroed for each fresh driver.
#include <cstring>

#include "driver_backend.h"
#include "driver_globals.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace simfw {
namespace {

class HostBuildBackend : public DriverBackend {
 public:
  void Prepare(Firmware &) override { std::memset(&DriverGlobals, 0, sizeof(DriverGlobals)); }
  EFI_STATUS Start(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return DriverEntry(ImageHandle, SystemTable);
  }
};

}  // namespace

std::unique_ptr<DriverBackend> MakeHostBuildBackend() { return std::make_unique<HostBuildBackend>(); }

}  // namespace simfw
