// Files on the test application's own volume.
#pragma once
#include "tf_uefi.h"

// The whole file at Path (e.g. u"\\EFI\\debian\\fw\\x.cap") in fresh pool
// memory, its size in *Size; null when it cannot be read.
VOID *ReadFileOnOwnVolume(const CHAR16 *Path, UINTN *Size);
