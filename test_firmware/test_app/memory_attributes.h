// The firmware's part for runtime drivers loaded from load options: the
// memory attributes table published at ready-to-boot does not describe
// them, so an operating system that applies it maps their code
// non-executable. ReplaceMemoryAttributesTable installs a copy that
// describes each given image section by section from its PE headers: code
// read-only and executable, everything else (headers, data, gaps, the tail
// of the last page) non-executable.
#pragma once
#include "common/line.h"
#include "common/loaded_images.h"
#include "tf_uefi.h"

#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL

typedef struct {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Reserved;
  // Then NumberOfEntries descriptors of DescriptorSize bytes.
} EFI_MEMORY_ATTRIBUTES_TABLE;
static_assert(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) == 16, "EFI_MEMORY_ATTRIBUTES_TABLE");

// Logs an "OBSERVED memory-attributes ..." line per entry of the image
// ranges (for the README and for debugging) and reports one RESULT line per
// image. Allocates only EfiACPIReclaimMemory (the table) and boot-time pool,
// so that the firmware does not rebuild the table afterwards. Images are
// the loaded images (a null handle: not loaded), ImageNames their names in
// those lines. Returns the new table, or null on failure (Detail says why).
EFI_MEMORY_ATTRIBUTES_TABLE *ReplaceMemoryAttributesTable(const LOADED_IMAGE_ENTRY *Images,
                                                          const CHAR16 *const *ImageNames, UINTN ImageCount,
                                                          Line &Detail);
