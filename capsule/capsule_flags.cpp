// Checks applied to every capsule array before either service acts on it.
#include "capsule/capsule_services.h"

BOOLEAN CapsuleFlagsAreValid(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount) {
  if (CapsuleHeaderArray == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < CapsuleCount; Index++) {
    if (CapsuleHeaderArray[Index] == nullptr) {
      return FALSE;
    }
    UINT32 Flags = CapsuleHeaderArray[Index]->Flags;
    if ((Flags & (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE)) ==
        CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) {
      return FALSE;
    }
    if ((Flags & (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET)) ==
        CAPSULE_FLAGS_INITIATE_RESET) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN CapsuleSizesAreValid(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount) {
  for (UINTN Index = 0; Index < CapsuleCount; Index++) {
    const EFI_CAPSULE_HEADER *Header = CapsuleHeaderArray[Index];
    if (Header->CapsuleImageSize < sizeof(EFI_CAPSULE_HEADER) || Header->HeaderSize > Header->CapsuleImageSize) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN AnyCapsuleHasFlags(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount, UINT32 Flags) {
  for (UINTN Index = 0; Index < CapsuleCount; Index++) {
    if ((CapsuleHeaderArray[Index]->Flags & Flags) == Flags) {
      return TRUE;
    }
  }
  return FALSE;
}
