// Checks applied to every capsule before either service acts on it, on the
// one copy of its header the call read.
#include "capsule/capsule_services.h"

// Each test masks two bits and fails when only the dependent one is left. Flags of 0 pass, and so
// does persist with either or both of the others.
BOOLEAN CapsuleFlagsFollowTheRule(UINT32 Flags) {
  if ((Flags & (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE)) ==
      CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) {
    return FALSE;
  }
  return (Flags & (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET)) !=
         CAPSULE_FLAGS_INITIATE_RESET;
}

// A HeaderSize below the record would start the body inside the header, so
// its bytes would be read from the caller again; CapsuleImageSize then holds
// the record too.
BOOLEAN CapsuleSizesAreValid(const EFI_CAPSULE_HEADER *Header) {
  return Header->HeaderSize >= sizeof(EFI_CAPSULE_HEADER) && Header->HeaderSize <= Header->CapsuleImageSize;
}

BOOLEAN ReadValidCapsule(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN Index, CAPSULE_SNAPSHOT *Capsule) {
  // The read comes first because the checks use the snapshot it fills.
  return ReadCapsule(CapsuleHeaderArray, Index, Capsule) && CapsuleFlagsFollowTheRule(Capsule->Header.Flags) &&
         CapsuleSizesAreValid(&Capsule->Header);
}

BOOLEAN CapsulesPresentWithValidFlags(EFI_CAPSULE_HEADER *const *CapsuleHeaderArray, UINTN CapsuleCount,
                                      UINT32 *FlagsSeen) {
  *FlagsSeen = 0;
  for (UINTN Index = 0; Index < CapsuleCount; Index++) {
    CAPSULE_SNAPSHOT Capsule;
    if (!ReadCapsule(CapsuleHeaderArray, Index, &Capsule) || !CapsuleFlagsFollowTheRule(Capsule.Header.Flags)) {
      return FALSE;
    }
    *FlagsSeen |= Capsule.Header.Flags;
  }
  // Also reached for a count of 0, with *FlagsSeen 0.
  return TRUE;
}
