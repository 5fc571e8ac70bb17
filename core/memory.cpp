#include "core/memory.h"

#include "driver_globals.h"

// String instructions keep the helpers free of calls the compiler would
// otherwise turn loops into, and are what current processors copy and clear
// fastest with.
static inline VOID CopyForward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  __asm__ volatile("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
}

// Source lies below Destination and the ranges overlap: every chunk is
// read before the store that may overwrite it, highest chunk first.
static VOID CopyBackward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  while (Length >= 8) {
    Length -= 8;
    UINT64 Chunk = ReadUnaligned64(Source + Length);
    __builtin_memcpy(Destination + Length, &Chunk, sizeof(Chunk));
  }
  while (Length > 0) {
    Length--;
    Destination[Length] = Source[Length];
  }
}

VOID *CopyMemory(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *Dest = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  if (Length == 0) {
    return Destination;
  }
  if (Src >= Dest || (UINTN)(Dest - Src) >= Length) {
    CopyForward(Dest, Src, Length);
  } else {
    CopyBackward(Dest, Src, Length);
  }
  return Destination;
}

VOID *ZeroMemory(VOID *Buffer, UINTN Length) {
  UINT8 *Dest = (UINT8 *)Buffer;
  __asm__ volatile("rep stosb" : "+D"(Dest), "+c"(Length) : "a"(0) : "memory");
  return Buffer;
}

VOID *AllocatePagesAnywhere(EFI_MEMORY_TYPE MemoryType, UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (Pages == 0) {
    return nullptr;
  }
  if (EFI_ERROR(DriverGlobals.BootServices->AllocatePages(AllocateAnyPages, MemoryType, Pages, &Address))) {
    return nullptr;
  }
  return (VOID *)(UINTN)Address;
}
