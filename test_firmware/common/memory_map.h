// Looks up ranges in the firmware's memory map (boot time).
#pragma once
#include "efi_tables.h"

typedef struct {
  BOOLEAN Found;
  UINT32 Type;
  // Pages from the looked-up address to the end of its descriptor.
  UINT64 PagesFromAddress;
} MEMORY_RANGE_INFO;

// The descriptor holding Address.
MEMORY_RANGE_INFO LookUpAddress(EFI_BOOT_SERVICES *BootServices, EFI_PHYSICAL_ADDRESS Address);

// TRUE when [Address, Address + Length) lies in descriptors of Type only.
BOOLEAN RangeHasType(EFI_BOOT_SERVICES *BootServices, EFI_PHYSICAL_ADDRESS Address, UINT64 Length, UINT32 Type);

// Name of a memory type for the log ("EfiACPIMemoryNVS", ...).
const char *MemoryTypeName(UINT32 Type);
