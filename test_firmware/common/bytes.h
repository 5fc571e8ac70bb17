// Byte helpers for the test images; usable at runtime (no boot services).
#pragma once
#include "efi_base.h"

static inline BOOLEAN BytesEqual(const VOID *First, const VOID *Second, UINTN Length) {
  return __builtin_memcmp(First, Second, Length) == 0;
}

static inline VOID CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  __builtin_memcpy(Destination, Source, Length);
}

static inline VOID ZeroBytes(VOID *Buffer, UINTN Length) { __builtin_memset(Buffer, 0, Length); }

static inline BOOLEAN SameGuid(const VOID *First, const VOID *Second) {
  return BytesEqual(First, Second, sizeof(EFI_GUID));
}

// Length of a NUL-terminated UCS-2 string, in characters.
static inline UINTN WideLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

static inline BOOLEAN TextEqual(const char *First, const char *Second) {
  while (*First != 0 && *First == *Second) {
    First++;
    Second++;
  }
  return *First == *Second;
}
