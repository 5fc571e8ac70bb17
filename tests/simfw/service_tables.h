// The service tables, filled with the firmware's entry points.
#pragma once
#include "efi_tables.h"
#include "pi_dxe.h"

namespace simfw {

void FillBootServices(EFI_BOOT_SERVICES &Table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table);
void FillDxeServices(DXE_SERVICES &Table);

// What UpdateCapsule and QueryCapsuleCapabilities hold before the driver
// runs; calling either fails the test.
EFI_STATUS EFIAPI DefaultUpdateCapsule(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                       EFI_PHYSICAL_ADDRESS ScatterGatherList);
EFI_STATUS EFIAPI DefaultQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                                  UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);

}  // namespace simfw
