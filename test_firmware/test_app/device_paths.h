// Device paths of files on the test application's own volume.
#pragma once
#include "tf_uefi.h"

// The volume's device path followed by a file-path node for FilePath (e.g.
// u"\\EFI\\CAPSULE\\capsule-diag.efi"), in fresh pool memory; null on failure.
EFI_DEVICE_PATH_PROTOCOL *FileOnOwnVolume(const CHAR16 *FilePath, UINTN *PathSize);
