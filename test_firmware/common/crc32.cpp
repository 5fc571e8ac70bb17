/*
 * Computes the checksum bit by bit without a table; the inversions at entry and exit cancel
 * between chained calls.
 */
#include "common/crc32.h"

UINT32 Crc32(UINT32 Crc, const VOID *Data, UINTN Length) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  Crc = ~Crc;
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ (0xEDB88320U & (0U - (Crc & 1U)));
    }
  }
  return ~Crc;
}
