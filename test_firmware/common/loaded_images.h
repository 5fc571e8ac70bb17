// Finds loaded images through their EFI_LOADED_IMAGE_PROTOCOL (boot time).
#pragma once
#include "tf_uefi.h"

typedef struct {
  EFI_HANDLE Handle;
  EFI_LOADED_IMAGE_PROTOCOL *Image;
} LOADED_IMAGE_ENTRY;

// The image whose file path ends in FileName (any case), e.g.
// u"capsule-runtime.efi". Handle is null when there is none.
LOADED_IMAGE_ENTRY FindImageByFileName(EFI_BOOT_SERVICES *BootServices, const CHAR16 *FileName);

// The image whose [ImageBase, ImageBase + ImageSize) holds Address.
LOADED_IMAGE_ENTRY FindImageContaining(EFI_BOOT_SERVICES *BootServices, UINT64 Address);

// The text of the first file-path node of Path, or null.
const CHAR16 *FilePathText(const EFI_DEVICE_PATH_PROTOCOL *Path);
