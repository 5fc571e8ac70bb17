// QueryCapsuleCapabilities: the largest capsule size and the reset type.
#include "capsule/capsule_services.h"
#include "driver_globals.h"
#include "persist/persistence.h"

// Both outputs are written only on the paths that return EFI_SUCCESS, so after an error the
// caller's values stand.
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                           UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType) {
  UINT32 Size = 0;
  UINT32 FlagsSeen = 0;

  if (CapsuleCount == 0 || MaximumCapsuleSize == nullptr || ResetType == nullptr ||
      !CapsulesPresentWithValidFlags(CapsuleHeaderArray, CapsuleCount, &FlagsSeen)) {
    return EFI_INVALID_PARAMETER;
  }
  // Without the persist flag the answer is the fixed limit set by InitializeCapsuleServices,
  // 0xA00000 bytes (10 MiB).
  if ((FlagsSeen & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) == 0) {
    *ResetType = EfiResetCold;
    *MaximumCapsuleSize = DriverGlobals.MaxImmediateCapsuleSize;
    return EFI_SUCCESS;
  }
  if (DriverGlobals.AtRuntime) {
    *MaximumCapsuleSize = DriverGlobals.MaxPersistCapsuleSize;
    *ResetType = EfiResetWarm;
    return EFI_SUCCESS;
  }
  // Size is 32 bits wide, so this route reports less than 4 GiB; it reaches the caller only after
  // the query succeeds.
  if (EFI_ERROR(QueryUpdateProtocolCapacity(CapsuleHeaderArray, CapsuleCount, &Size))) {
    return EFI_UNSUPPORTED;
  }
  *MaximumCapsuleSize = Size;
  *ResetType = EfiResetWarm;
  return EFI_SUCCESS;
}
