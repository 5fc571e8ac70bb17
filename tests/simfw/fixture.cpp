/*
 * Builds a driver test's firmware and backend, replaces the firmware on a reboot, and passes calls
 * to the driver through the backend or the firmware's runtime services table.
 */
#include "fixture.h"

#include <sys/wait.h>

#include <csignal>
#include <new>

namespace simfw {

bool DiedOfAFault(int Status) {
  return (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGSEGV) || (WIFEXITED(Status) && WEXITSTATUS(Status) == 1);
}

// Backend is a member initialised before this body runs, so it can already prepare for the new
// firmware.
DriverTest::DriverTest() : Owned(std::make_unique<Firmware>()), fw(*Owned) { Backend->Prepare(fw); }

void DriverTest::Reboot() {
  // Destroying and rebuilding in the same storage keeps the address, so Owned and the reference fw
  // stay usable; assigning a new unique_ptr would leave fw dangling.
  Owned->~Firmware();
  new (Owned.get()) Firmware();
  Backend->Prepare(fw);
}

EFI_STATUS DriverTest::RunDriverEntry() { return Backend->Start(fw.ImageHandle(), fw.SystemTable()); }

EFI_STATUS DriverTest::CallUpdateCapsule(std::vector<EFI_CAPSULE_HEADER *> Capsules,
                                         EFI_PHYSICAL_ADDRESS ScatterGather) {
  return fw.RuntimeServices()->UpdateCapsule(Capsules.empty() ? nullptr : Capsules.data(), Capsules.size(),
                                             ScatterGather);
}

EFI_STATUS DriverTest::CallQueryCapsuleCapabilities(std::vector<EFI_CAPSULE_HEADER *> Capsules, UINT64 *MaximumSize,
                                                    EFI_RESET_TYPE *ResetType) {
  return fw.RuntimeServices()->QueryCapsuleCapabilities(Capsules.empty() ? nullptr : Capsules.data(), Capsules.size(),
                                                        MaximumSize, ResetType);
}

}  // namespace simfw
