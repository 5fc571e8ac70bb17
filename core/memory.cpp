#include "core/memory.h"

#include "driver_globals.h"

// may_alias: the copies store through these types into memory of any type.
typedef long long NARROW_VECTOR __attribute__((vector_size(16), may_alias));
typedef long long WIDE_VECTOR __attribute__((vector_size(32), may_alias));

// Both vector copies load the first and last vector before anything else and
// store them last, so that every store in the loops is aligned. Each block of
// four is loaded before it is stored.

// Destination lies below Source or the ranges are apart; Length is at least
// two vectors. Stores stay below the source bytes still to be read.
template <typename VECTOR>
__attribute__((always_inline)) static inline VOID CopyVectorsForward(UINT8 *Destination, const UINT8 *Source,
                                                                     UINTN Length) {
  const UINTN Size = sizeof(VECTOR);
  const UINTN End = Length - Size;
  VECTOR Head, Tail, A, B, C, D;
  __builtin_memcpy(&Head, Source, Size);
  __builtin_memcpy(&Tail, Source + End, Size);
  UINTN Offset = Size - ((UINTN)Destination & (Size - 1));
  while (Offset + 4 * Size <= End) {
    __builtin_memcpy(&A, Source + Offset, Size);
    __builtin_memcpy(&B, Source + Offset + Size, Size);
    __builtin_memcpy(&C, Source + Offset + 2 * Size, Size);
    __builtin_memcpy(&D, Source + Offset + 3 * Size, Size);
    *(VECTOR *)(Destination + Offset) = A;
    *(VECTOR *)(Destination + Offset + Size) = B;
    *(VECTOR *)(Destination + Offset + 2 * Size) = C;
    *(VECTOR *)(Destination + Offset + 3 * Size) = D;
    Offset += 4 * Size;
  }
  while (Offset < End) {
    __builtin_memcpy(&A, Source + Offset, Size);
    *(VECTOR *)(Destination + Offset) = A;
    Offset += Size;
  }
  __builtin_memcpy(Destination + End, &Tail, Size);
  __builtin_memcpy(Destination, &Head, Size);
}

// Source lies below Destination and the ranges overlap; Length is at least
// two vectors. A backward string copy (DF=1) is slow, so vectors go from the
// top down instead; stores stay above the source bytes still to be read,
// whatever the distance.
template <typename VECTOR>
__attribute__((always_inline)) static inline VOID CopyVectorsBackward(UINT8 *Destination, const UINT8 *Source,
                                                                      UINTN Length) {
  const UINTN Size = sizeof(VECTOR);
  VECTOR Head, Tail, A, B, C, D;
  __builtin_memcpy(&Head, Source, Size);
  __builtin_memcpy(&Tail, Source + Length - Size, Size);
  UINTN Offset = Length - ((UINTN)(Destination + Length) & (Size - 1));
  while (Offset >= 5 * Size) {
    Offset -= 4 * Size;
    __builtin_memcpy(&A, Source + Offset + 3 * Size, Size);
    __builtin_memcpy(&B, Source + Offset + 2 * Size, Size);
    __builtin_memcpy(&C, Source + Offset + Size, Size);
    __builtin_memcpy(&D, Source + Offset, Size);
    *(VECTOR *)(Destination + Offset + 3 * Size) = A;
    *(VECTOR *)(Destination + Offset + 2 * Size) = B;
    *(VECTOR *)(Destination + Offset + Size) = C;
    *(VECTOR *)(Destination + Offset) = D;
  }
  while (Offset > Size) {
    Offset -= Size;
    __builtin_memcpy(&A, Source + Offset, Size);
    *(VECTOR *)(Destination + Offset) = A;
  }
  __builtin_memcpy(Destination + Length - Size, &Tail, Size);
  __builtin_memcpy(Destination, &Head, Size);
}

// The copy and clear functions carry no_builtin, whatever the build's flags:
// a loop the compiler recognised as memmove or memset would otherwise become
// a call of the very function it sits in (the image's memmove is CopyMemory)
// or of the C library's, which may use AVX at runtime. SSE2 is part of
// x86-64, so the narrow copies need no check.
__attribute__((no_builtin)) static VOID CopyNarrow(UINT8 *Destination, const UINT8 *Source, UINTN Length,
                                                   BOOLEAN Backward) {
  if (Backward) {
    CopyVectorsBackward<NARROW_VECTOR>(Destination, Source, Length);
  } else {
    CopyVectorsForward<NARROW_VECTOR>(Destination, Source, Length);
  }
}

// 32-byte stores: with 16-byte ones a backward copy reaches only about 0.7
// of the C library's throughput while the data stays in the caches.
__attribute__((target("avx"), no_builtin)) static VOID CopyWide(UINT8 *Destination, const UINT8 *Source,
                                                                UINTN Length, BOOLEAN Backward) {
  if (Backward) {
    CopyVectorsBackward<WIDE_VECTOR>(Destination, Source, Length);
  } else {
    CopyVectorsForward<WIDE_VECTOR>(Destination, Source, Length);
  }
}

// AVX is enabled when the processor has it (CPUID.1:ECX bit 28), the system
// software enabled XSAVE (bit 27) and lets XCR0 hold the AVX state (bits 1
// and 2).
static BOOLEAN AvxEnabled(VOID) {
  UINT32 Eax = 1, Ebx, Ecx = 0, Edx;
  __asm__ volatile("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  if ((Ecx & (3U << 27)) != (3U << 27)) {
    return FALSE;
  }
  UINT32 Low, High;
  __asm__ volatile("xgetbv" : "=a"(Low), "=d"(High) : "c"(0));
  return (Low & 6U) == 6U;
}

// At runtime the OS calls in whatever processor state it keeps, which may
// change between calls (a kexec'd kernel, one booted without XSAVE), and the
// calling convention promises it only x87 and SSE: runtime copies never use
// AVX or ask CPUID. At boot time the firmware's own state decides, found on
// the first copy that asks and kept, since CPUID traps to the hypervisor in
// virtual machines.
static BOOLEAN WideVectorsAllowed(VOID) {
  if (DriverGlobals.AtRuntime) {
    return FALSE;
  }
  if (DriverGlobals.BootVectorBytes == 0) {
    DriverGlobals.BootVectorBytes = (UINT8)(AvxEnabled() ? sizeof(WIDE_VECTOR) : sizeof(NARROW_VECTOR));
  }
  return DriverGlobals.BootVectorBytes == sizeof(WIDE_VECTOR);
}

// Forward copies of 1 MiB and more use a string instruction: once they leave
// the caches its stores beat a vector loop (about 1.4 times at 64 MiB).
// Smaller ones take the vector loop, with or without AVX: the persistent
// route's 50 capsule copies of about 5 KiB, streaming through L2, take 1.12
// times one memmove's time with 16-byte vectors against 1.35 with rep movsb
// (the 32-byte loop is 1.3 to 1.9 times rep movsb there), although rep movsb
// wins on a lone 4 KiB copy that stays hot in L1. At any length, Destination
// 1 to 63 bytes past Source modulo 4 KiB takes the vector loop: the stores
// then alias the next loads and rep movsb runs about 30 times slower. Group
// tables put every capsule at such a distance from the fetched block.
#define STRING_COPY_LENGTH 0x100000U

__attribute__((no_builtin)) VOID *CopyMemory(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *Dest = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  UINTN Distance = (UINTN)(Dest - Src);  // wraps when Dest lies below Src
  BOOLEAN Backward = Distance < Length;
  BOOLEAN Vectors = Backward || (Length >= 2 * sizeof(WIDE_VECTOR) &&
                                 (Length < STRING_COPY_LENGTH || (Distance & 4095) - 1 < 63));

  if (Backward && Length < 2 * sizeof(NARROW_VECTOR)) {
    while (Length > 0) {
      Length--;
      Dest[Length] = Src[Length];
    }
  } else if (Vectors) {
    if (Length >= 2 * sizeof(WIDE_VECTOR) && WideVectorsAllowed()) {
      CopyWide(Dest, Src, Length, Backward);
    } else {
      CopyNarrow(Dest, Src, Length, Backward);
    }
  } else {
    __asm__ volatile("rep movsb" : "+D"(Dest), "+S"(Src), "+c"(Length) : : "memory");
  }
  return Destination;
}

__attribute__((no_builtin)) VOID *ZeroMemory(VOID *Buffer, UINTN Length) {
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
