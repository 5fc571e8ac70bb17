// The page allocation helper: boot services only, so boot time only.
#include "core/memory.h"

#include "driver_globals.h"

VOID *AllocatePagesAnywhere(EFI_MEMORY_TYPE MemoryType, UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (Pages == 0) {
    return nullptr;
  }
  if (EFI_ERROR(DriverGlobals.BootServices->AllocatePages(AllocateAnyPages, MemoryType, Pages, &Address))) {
    return nullptr;
  }
  return (VOID *)(UINTN)Address;
}
