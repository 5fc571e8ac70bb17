// Reading capsules from the caller's memory: each array entry and each
// header field exactly once per call, as one access of its own width, so
// that what a check saw is what the call goes on to use.
#include "capsule/capsule_services.h"

// Volatile, so that the compiler neither repeats nor splits these reads;
// alignment 1, since capsules lie at any byte address.
typedef UINT32 __attribute__((aligned(1))) CALLER_UINT32;
typedef UINT64 __attribute__((aligned(1))) CALLER_UINT64;

static UINT32 ReadCallerUint32(const EFI_CAPSULE_HEADER *Header, UINTN Offset) {
  return *(const volatile CALLER_UINT32 *)((const UINT8 *)Header + Offset);
}

static UINT64 ReadCallerUint64(const EFI_CAPSULE_HEADER *Header, UINTN Offset) {
  return *(const volatile CALLER_UINT64 *)((const UINT8 *)Header + Offset);
}

BOOLEAN ReadCapsule(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN Index, CAPSULE_SNAPSHOT *Capsule) {
  const EFI_CAPSULE_HEADER *Header;
  UINT64 Guid[2];

  if (CapsuleHeaderArray == nullptr) {
    return FALSE;
  }
  Header = ((EFI_CAPSULE_HEADER *const volatile *)CapsuleHeaderArray)[Index];
  if (Header == nullptr) {
    return FALSE;
  }
  Guid[0] = ReadCallerUint64(Header, __builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleGuid));
  Guid[1] = ReadCallerUint64(Header, __builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleGuid) + sizeof(UINT64));
  __builtin_memcpy(&Capsule->Header.CapsuleGuid, Guid, sizeof(Guid));
  Capsule->Header.HeaderSize = ReadCallerUint32(Header, __builtin_offsetof(EFI_CAPSULE_HEADER, HeaderSize));
  Capsule->Header.Flags = ReadCallerUint32(Header, __builtin_offsetof(EFI_CAPSULE_HEADER, Flags));
  Capsule->Header.CapsuleImageSize =
      ReadCallerUint32(Header, __builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize));
  Capsule->Address = Header;
  return TRUE;
}
