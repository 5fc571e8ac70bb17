/*
 * Computes the reflected CRC-32 bit by bit to seal or check table headers. SealTable must follow
 * the last change to a table.
 */
#include "table_crc.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace simfw {

static constexpr UINT32 kPolynomial = 0xEDB88320U;

UINT32 Crc32(const void *Data, UINTN Size) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  UINT32 Crc = ~0U;
  for (UINTN Index = 0; Index < Size; Index++) {
    Crc ^= Bytes[Index];
    // The subtraction gives all ones when the low bit is set and zero otherwise, applying the
    // polynomial without a branch.
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc >> 1) ^ (kPolynomial & (0U - (Crc & 1U)));
  }
  return ~Crc;
}

// Computed over the table with its CRC field zero.
static UINT32 HeaderCrc(const EFI_TABLE_HEADER &Header) {
  // HeaderSize reaches past the header struct, so Header must sit at the start of its full table.
  std::vector<UINT8> Copy(Header.HeaderSize);
  std::memcpy(Copy.data(), &Header, Copy.size());
  std::memset(Copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(Header.CRC32));
  return Crc32(Copy.data(), Copy.size());
}

void SealTable(EFI_TABLE_HEADER &Header) { Header.CRC32 = HeaderCrc(Header); }

bool TableCrcIsValid(const EFI_TABLE_HEADER &Header) { return Header.CRC32 == HeaderCrc(Header); }

}  // namespace simfw
