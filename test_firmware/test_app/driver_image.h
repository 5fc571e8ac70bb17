// Finds the capsule driver's loaded image, however it came in.
#pragma once
#include "common/line.h"
#include "common/loaded_images.h"

// By its file path (ending in capsule-runtime.efi) when a Driver#### option
// loaded it from the disk, else by the firmware-file node naming its file
// GUID when the DXE core dispatched it from a volume. How gets "file path
// <path>" or "firmware file <GUID>". Handle is null when there is none.
LOADED_IMAGE_ENTRY FindCapsuleDriver(Line &How);
