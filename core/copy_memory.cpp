// The copy engine: CopyMemory and ZeroMemory, exact for any overlap and
// usable in both phases. Which loop or string instruction a copy takes
// follows the choice the entry made (core/copy_choices.h), read from
// DriverGlobals as plain values; at runtime the copies run SSE2 and string
// instructions only, whatever was chosen, and never ask the processor.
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

// A vector store at any address. Not __builtin_memcpy: the sanitizers turn
// that into a call of the C library's memcpy.
template <typename VECTOR> __attribute__((always_inline)) static inline VOID StoreVector(UINT8 *At, const VECTOR &Value) {
  typedef VECTOR UNALIGNED_VECTOR __attribute__((aligned(1)));
  *(UNALIGNED_VECTOR *)At = Value;
}

// Backward copies of this length and more align their loads instead of
// their stores where the choice says so (ChooseCopies): on family 0x1A, once
// the data leaves L1, the loop then runs 1.1 to 1.2 times faster at both
// widths; in L1 aligned stores stay ahead.
#define BACKWARD_ALIGNED_LOADS_LENGTH 0x10000U

// Source lies below Destination and the ranges overlap; Length is at least
// two vectors. A backward string copy (DF=1) is slow, so vectors go from the
// top down instead; stores stay above the source bytes still to be read,
// whatever the distance. The loops' loads, or their stores, are aligned.
template <typename VECTOR>
__attribute__((always_inline)) static inline VOID CopyVectorsBackward(UINT8 *Destination, const UINT8 *Source,
                                                                      UINTN Length) {
  const UINTN Size = sizeof(VECTOR);
  VECTOR Head, Tail, A, B, C, D;
  const BOOLEAN AlignLoads = Length >= BACKWARD_ALIGNED_LOADS_LENGTH && DriverGlobals.AlignBackwardLoads;
  __builtin_memcpy(&Head, Source, Size);
  __builtin_memcpy(&Tail, Source + Length - Size, Size);
  UINTN Offset = Length - ((UINTN)((AlignLoads ? Source : Destination) + Length) & (Size - 1));
  while (Offset >= 5 * Size) {
    Offset -= 4 * Size;
    __builtin_memcpy(&A, Source + Offset + 3 * Size, Size);
    __builtin_memcpy(&B, Source + Offset + 2 * Size, Size);
    __builtin_memcpy(&C, Source + Offset + Size, Size);
    __builtin_memcpy(&D, Source + Offset, Size);
    StoreVector(Destination + Offset + 3 * Size, A);
    StoreVector(Destination + Offset + 2 * Size, B);
    StoreVector(Destination + Offset + Size, C);
    StoreVector(Destination + Offset, D);
  }
  while (Offset > Size) {
    Offset -= Size;
    __builtin_memcpy(&A, Source + Offset, Size);
    StoreVector(Destination + Offset, A);
  }
  __builtin_memcpy(Destination + Length - Size, &Tail, Size);
  __builtin_memcpy(Destination, &Head, Size);
}

// Two pieces of one size, the first and the last, which overlap when Length
// is below twice that size; both are loaded before either is stored.
template <typename PIECE>
__attribute__((always_inline)) static inline VOID CopyEnds(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  PIECE First, Last;
  __builtin_memcpy(&First, Source, sizeof(PIECE));
  __builtin_memcpy(&Last, Source + Length - sizeof(PIECE), sizeof(PIECE));
  __builtin_memcpy(Destination, &First, sizeof(PIECE));
  __builtin_memcpy(Destination + Length - sizeof(PIECE), &Last, sizeof(PIECE));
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

// Fewer than 64 bytes, in either direction: everything is loaded before
// anything is stored, so any overlap is fine. Cheaper than a string
// instruction's start-up for the headers and GUIDs the routes copy.
__attribute__((no_builtin)) static VOID CopySmall(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  if (Length >= 2 * sizeof(NARROW_VECTOR)) {
    NARROW_VECTOR A, B, C, D;
    __builtin_memcpy(&A, Source, sizeof(A));
    __builtin_memcpy(&B, Source + sizeof(A), sizeof(B));
    __builtin_memcpy(&C, Source + Length - 2 * sizeof(C), sizeof(C));
    __builtin_memcpy(&D, Source + Length - sizeof(D), sizeof(D));
    __builtin_memcpy(Destination, &A, sizeof(A));
    __builtin_memcpy(Destination + sizeof(A), &B, sizeof(B));
    __builtin_memcpy(Destination + Length - 2 * sizeof(C), &C, sizeof(C));
    __builtin_memcpy(Destination + Length - sizeof(D), &D, sizeof(D));
  } else if (Length >= sizeof(NARROW_VECTOR)) {
    CopyEnds<NARROW_VECTOR>(Destination, Source, Length);
  } else if (Length >= sizeof(UINT64)) {
    CopyEnds<UINT64>(Destination, Source, Length);
  } else if (Length >= sizeof(UINT32)) {
    CopyEnds<UINT32>(Destination, Source, Length);
  } else if (Length >= sizeof(UINT16)) {
    CopyEnds<UINT16>(Destination, Source, Length);
  } else if (Length == 1) {
    *Destination = *Source;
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

// Copies below 64 bytes load everything, then store (CopySmall). Forward
// copies of 1 MiB and more use a string instruction everywhere: once they
// leave the caches its stores beat a vector loop (about 1.4 times at
// 64 MiB). From 2 KiB up they do where ChooseCopies says so. Below that, and
// from 2 KiB up elsewhere, the vector loop, with or without AVX: on the
// processor it was chosen on, the persistent route's 50 capsule copies of
// about 5 KiB, streaming through L2, took 1.12 times one memmove's time with
// 16-byte vectors against 1.35 with rep movsb. At any length, Destination 1
// to 63 bytes past Source modulo 4 KiB takes the vector loop: the stores then
// alias the next loads and rep movsb runs about 30 times slower on the
// processor the loops were chosen on (1.4 times on family 0x1A, where the
// 32-byte loop is the fastest there too). Group tables put every capsule at
// such a distance from the fetched block.
#define STRING_COPY_LENGTH 0x100000U
#define FAST_STRING_COPY_LENGTH 0x800U

static BOOLEAN StringCopyFits(UINTN Distance, UINTN Length) {
  if ((Distance & 4095) - 1 < 63) {
    return FALSE;
  }
  if (Length >= STRING_COPY_LENGTH) {
    return TRUE;
  }
  return Length >= FAST_STRING_COPY_LENGTH && DriverGlobals.ForwardStringCopies;
}

// Addresses are compared as integers: the ranges may lie in different
// objects, whose pointers C++ does not let us subtract.
__attribute__((no_builtin)) VOID *CopyMemory(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *Dest = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  const UINTN Distance = (UINTN)Dest - (UINTN)Src;  // wraps when Dest lies below Src
  const BOOLEAN Backward = Distance < Length;

  if (Length < 2 * sizeof(WIDE_VECTOR)) {
    CopySmall(Dest, Src, Length);
  } else if (!Backward && StringCopyFits(Distance, Length)) {
    __asm__ volatile("rep movsb" : "+D"(Dest), "+S"(Src), "+c"(Length) : : "memory");
  } else if (!DriverGlobals.AtRuntime && DriverGlobals.BootVectorBytes == sizeof(WIDE_VECTOR)) {
    CopyWide(Dest, Src, Length, Backward);
  } else {
    CopyNarrow(Dest, Src, Length, Backward);
  }
  return Destination;
}

__attribute__((no_builtin)) VOID *ZeroMemory(VOID *Buffer, UINTN Length) {
  UINT8 *Dest = (UINT8 *)Buffer;
  __asm__ volatile("rep stosb" : "+D"(Dest), "+c"(Length) : "a"(0) : "memory");
  return Buffer;
}
