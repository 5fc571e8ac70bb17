/*
 * Classifies physical addresses by searching a fresh snapshot of the firmware's memory map on each
 * lookup. RangeHasType walks a range descriptor by descriptor through LookUpAddress, so each step
 * takes its own snapshot. Both depend on boot services for the map and the pool buffer.
 */
#include "common/memory_map.h"

#include "common/bytes.h"
#include "test_app/test_context.h"

MEMORY_RANGE_INFO LookUpAddress(EFI_BOOT_SERVICES *BootServices, EFI_PHYSICAL_ADDRESS Address) {
  MEMORY_RANGE_INFO Info = {FALSE, 0, 0};
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  // Called with size zero, this reports the bytes needed and the firmware's descriptor size.
  BootServices->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &Version);
  // Allocating the buffer can itself add descriptors to the map, hence room for 16 more.
  MapSize += 16 * DescriptorSize;
  UINT8 *Map = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiLoaderData, MapSize, (VOID **)&Map))) {
    return Info;
  }
  if (!EFI_ERROR(
          BootServices->GetMemoryMap(&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &MapKey, &DescriptorSize, &Version))) {
    // Steps by the reported DescriptorSize, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR).
    for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR Descriptor;
      CopyBytes(&Descriptor, Map + Offset, sizeof(Descriptor));
      UINT64 End = Descriptor.PhysicalStart + Descriptor.NumberOfPages * EFI_PAGE_SIZE;
      if (Address >= Descriptor.PhysicalStart && Address < End) {
        // Rounds up so a partly used first page counts: 0x1800 with End 0x4000 gives 3 pages.
        Info = {TRUE, Descriptor.Type, (End - Address + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE};
        break;
      }
    }
  }
  BootServices->FreePool(Map);
  return Info;
}

// An empty range returns TRUE without any lookup.
BOOLEAN RangeHasType(EFI_BOOT_SERVICES *BootServices, EFI_PHYSICAL_ADDRESS Address, UINT64 Length, UINT32 Type) {
  UINT64 End = Address + Length;
  while (Address < End) {
    MEMORY_RANGE_INFO Info = LookUpAddress(BootServices, Address);
    if (!Info.Found || Info.Type != Type) {
      return FALSE;
    }
    // Rounding down first lands exactly on the descriptor's end: 0x1800 with 3 pages gives 0x1000
    // + 0x3000 = 0x4000.
    Address = (Address & ~(EFI_PAGE_SIZE - 1)) + Info.PagesFromAddress * EFI_PAGE_SIZE;
  }
  return TRUE;
}

const char *MemoryTypeName(UINT32 Type) {
  static const char *const Names[] = {"EfiReservedMemoryType",
                                      "EfiLoaderCode",
                                      "EfiLoaderData",
                                      "EfiBootServicesCode",
                                      "EfiBootServicesData",
                                      "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData",
                                      "EfiConventionalMemory",
                                      "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory",
                                      "EfiACPIMemoryNVS",
                                      "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace",
                                      "EfiPalCode",
                                      "EfiPersistentMemory"};
  return Type < sizeof(Names) / sizeof(Names[0]) ? Names[Type] : "other";
}
