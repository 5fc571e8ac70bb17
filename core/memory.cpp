#include "core/memory.h"

#include "driver_globals.h"

// Forward copies and clears use string instructions: with fast string
// support they keep up with the C library at every size measured
// (benchmarks/README.md), and they are small.
static inline VOID CopyForward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  __asm__ volatile("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
}

typedef long long NARROW_VECTOR __attribute__((vector_size(16)));
typedef long long WIDE_VECTOR __attribute__((vector_size(32)));

// Source lies below Destination and the ranges overlap; Length is at least
// two vectors. A backward string copy (DF=1) is slow, so vectors go from the
// top down instead: each block is loaded before it is stored, and stores only
// land above the source bytes still to be read, whatever the distance. The
// first and last vector are loaded first and stored last, so that every
// store in the loops is aligned.
template <typename VECTOR>
__attribute__((always_inline)) static inline VOID CopyVectorsBackward(UINT8 *Destination,
                                                                                const UINT8 *Source, UINTN Length) {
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

// no_builtin keeps the host compiler from turning the loops back into a
// memmove call. SSE2 is part of x86-64, so this one needs no check.
__attribute__((no_builtin)) static VOID CopyBackwardNarrow(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  CopyVectorsBackward<NARROW_VECTOR>(Destination, Source, Length);
}

// 32-byte stores: with 16-byte ones the backward copy reaches only about 0.7
// of the C library's throughput while the data stays in the caches.
__attribute__((target("avx"), no_builtin)) static VOID CopyBackwardWide(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  CopyVectorsBackward<WIDE_VECTOR>(Destination, Source, Length);
}

// AVX is usable when the processor has it (CPUID.1:ECX bit 28), the system
// software enabled XSAVE (bit 27) and lets XCR0 hold the AVX state (bits 1
// and 2). The answer is kept, since CPUID traps to the hypervisor in virtual
// machines, but only for the phase it was found in: the OS sets up the
// processor anew after ExitBootServices. Not static: the host tests force
// the SSE2 path through them.
UINT8 WideVectorsPhase;  // 0 unknown, else AtRuntime + 1
BOOLEAN WideVectorsUsable;

static BOOLEAN WideVectorsAvailable(VOID) {
  UINT8 Phase = (UINT8)(DriverGlobals.AtRuntime + 1);
  if (WideVectorsPhase != Phase) {
    UINT32 Eax = 1, Ebx, Ecx = 0, Edx;
    __asm__ volatile("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
    WideVectorsUsable = FALSE;
    if ((Ecx & (3U << 27)) == (3U << 27)) {
      UINT32 Low, High;
      __asm__ volatile("xgetbv" : "=a"(Low), "=d"(High) : "c"(0));
      WideVectorsUsable = (Low & 6U) == 6U;
    }
    WideVectorsPhase = Phase;
  }
  return WideVectorsUsable;
}

static VOID CopyBackward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  if (Length < 2 * sizeof(NARROW_VECTOR)) {
    while (Length > 0) {
      Length--;
      Destination[Length] = Source[Length];
    }
  } else if (Length >= 2 * sizeof(WIDE_VECTOR) && WideVectorsAvailable()) {
    CopyBackwardWide(Destination, Source, Length);
  } else {
    CopyBackwardNarrow(Destination, Source, Length);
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
