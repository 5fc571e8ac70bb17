// Memory helpers shared by every path. None of them uses a boot service
// except AllocatePagesAnywhere, so the copy and clear helpers work at runtime.
// The copies follow the processor choice of core/copy_choices.h.
#pragma once
#include "efi_base.h"

// Copies Length bytes; safe for overlapping ranges. Returns Destination.
VOID *CopyMemory(VOID *Destination, const VOID *Source, UINTN Length);

// Clears Length bytes. Returns Buffer.
VOID *ZeroMemory(VOID *Buffer, UINTN Length);

// Pages of MemoryType anywhere in memory, or null (also for Pages 0).
VOID *AllocatePagesAnywhere(EFI_MEMORY_TYPE MemoryType, UINTN Pages);

// Reads a 64-bit value at any byte address.
static inline UINT64 ReadUnaligned64(const VOID *Address) {
  UINT64 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}

// GUIDs are equal when all 16 bytes are; compared as two 64-bit halves.
static inline BOOLEAN GuidsEqual(const VOID *First, const VOID *Second) {
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  return ReadUnaligned64(A) == ReadUnaligned64(B) && ReadUnaligned64(A + 8) == ReadUnaligned64(B + 8);
}
