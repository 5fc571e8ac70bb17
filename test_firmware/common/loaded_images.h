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

// The image loaded from the firmware volume file named FileName (its file
// path is a firmware-file node, as for every image the DXE core dispatches).
LOADED_IMAGE_ENTRY FindImageByFirmwareFile(EFI_BOOT_SERVICES *BootServices, const EFI_GUID *FileName);

// The image whose [ImageBase, ImageBase + ImageSize) holds Address.
LOADED_IMAGE_ENTRY FindImageContaining(EFI_BOOT_SERVICES *BootServices, UINT64 Address);

// The text of the first file-path node of Path, or null.
const CHAR16 *FilePathText(const EFI_DEVICE_PATH_PROTOCOL *Path);

// The name GUID of the first firmware-file node of Path, or null.
const EFI_GUID *FirmwareFileName(const EFI_DEVICE_PATH_PROTOCOL *Path);
