#pragma once
#include "efi_base.h"

// The CRC-32 of the UEFI table headers (reflected, polynomial 0xEDB88320),
// continued from Crc (0 to start).
UINT32 Crc32(UINT32 Crc, const VOID *Data, UINTN Length);
