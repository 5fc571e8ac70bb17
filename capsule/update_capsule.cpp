// UpdateCapsule: checks the call, then routes the set by its first capsule.
#include "capsule/capsule_services.h"
#include "driver_globals.h"
#include "persist/persistence.h"

static EFI_STATUS UpdatePersistentCapsules(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                           EFI_PHYSICAL_ADDRESS ScatterGatherList) {
  BOOLEAN ResetRequested = (CapsuleHeaderArray[0]->Flags & CAPSULE_FLAGS_INITIATE_RESET) != 0;
  EFI_STATUS Status;

  if (ScatterGatherList == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Without a converted table to reset through, a set that asks for the
  // reset is refused before anything is kept for it.
  if (ResetRequested && DriverGlobals.RuntimeServicesForCalls == nullptr) {
    return EFI_UNSUPPORTED;
  }
  Status = PersistCapsulesInMemory(CapsuleHeaderArray, CapsuleCount);
  if (EFI_ERROR(Status)) {
    Status = SubmitCapsulesToUpdateProtocol(CapsuleHeaderArray, CapsuleCount);
  }
  if (ResetRequested && !EFI_ERROR(Status)) {
    DriverGlobals.RuntimeServicesForCalls->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  }
  return Status;
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS ScatterGatherList) {
  if (CapsuleCount == 0 || !CapsuleFlagsAreValid(CapsuleHeaderArray, CapsuleCount) ||
      !CapsuleSizesAreValid(CapsuleHeaderArray, CapsuleCount)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((CapsuleHeaderArray[0]->Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0) {
    return UpdatePersistentCapsules(CapsuleHeaderArray, CapsuleCount, ScatterGatherList);
  }
  if (DriverGlobals.AtRuntime) {
    return EFI_INVALID_PARAMETER;
  }
  return ProcessCapsuleImmediately(CapsuleHeaderArray, CapsuleCount);
}
