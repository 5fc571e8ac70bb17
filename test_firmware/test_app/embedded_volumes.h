// The firmware volumes built by tools/make_fv.py, embedded by
// tools/embed_bytes.py: the marker driver's volume and a damaged copy.
#pragma once
#include "efi_base.h"

extern const UINT8 MarkerVolume[];
extern const UINTN MarkerVolumeSize;
extern const UINT8 DamagedVolume[];
extern const UINTN DamagedVolumeSize;
