// CRC32 of a UEFI table header, as consumers of the tables check it.
#pragma once
#include "efi_tables.h"

namespace simfw {

UINT32 Crc32(const void *Data, UINTN Size);
// Sets Hdr.CRC32 over Hdr.HeaderSize bytes.
void SealTable(EFI_TABLE_HEADER &Header);
bool TableCrcIsValid(const EFI_TABLE_HEADER &Header);

}  // namespace simfw
