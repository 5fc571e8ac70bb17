// UpdateCapsule: checks the call, then routes the set by its first capsule.
// Each capsule is read once, by the pass that checks it; the route then uses
// only what that pass read.
#include "capsule/capsule_services.h"
#include "driver_globals.h"
#include "persist/persistence.h"

// Room on the stack for the capsules of an immediate set; a longer set keeps
// them in pool.
#define IMMEDIATE_CAPSULES_ON_STACK 16U

BOOLEAN ReadPersistentSet(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount, const CAPSULE_SNAPSHOT *First,
                          PERSIST_SELECTION *Selection) {
  Selection->Count = 0;
  SelectCapsuleToPersist(Selection, First);
  for (UINTN Index = 1; Index < CapsuleCount; Index++) {
    // Read straight into the next free entry: copying a snapshot just
    // written field by field makes its wide loads wait for those stores.
    CAPSULE_SNAPSHOT Spare;
    CAPSULE_SNAPSHOT *Capsule =
        // cppcheck-suppress uninitvar ; Spare is ReadValidCapsule's output, written before any read
        Selection->Count < MAX_PERSISTED_CAPSULES ? &Selection->Capsules[Selection->Count] : &Spare;
    if (!ReadValidCapsule(CapsuleHeaderArray, Index, Capsule)) {
      return FALSE;
    }
    SelectCapsuleToPersist(Selection, Capsule);
  }
  return TRUE;
}

static EFI_STATUS UpdatePersistentCapsules(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                           const CAPSULE_SNAPSHOT *First, EFI_PHYSICAL_ADDRESS ScatterGatherList) {
  const BOOLEAN ResetRequested = (First->Header.Flags & CAPSULE_FLAGS_INITIATE_RESET) != 0;
  PERSIST_SELECTION Selection;
  EFI_STATUS Status;

  if (!ReadPersistentSet(CapsuleHeaderArray, CapsuleCount, First, &Selection)) {
    return EFI_INVALID_PARAMETER;
  }
  if (ScatterGatherList == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Without a converted table to reset through, a set that asks for the
  // reset is refused before anything is kept for it.
  if (ResetRequested && DriverGlobals.RuntimeServicesForCalls == nullptr) {
    return EFI_UNSUPPORTED;
  }
  Status = PersistCapsulesInMemory(&Selection);
  // The caller learns whether any route took the set, so the fallback's
  // status stands; at runtime it is EFI_INVALID_PARAMETER, no route being
  // left.
  if (EFI_ERROR(Status)) {
    Status = SubmitCapsulesToUpdateProtocol(CapsuleHeaderArray, CapsuleCount);
  }
  if (ResetRequested && !EFI_ERROR(Status)) {
    DriverGlobals.RuntimeServicesForCalls->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  }
  return Status;
}

// Fills Capsules[0 .. CapsuleCount) with the set, First being entry 0.
static BOOLEAN ReadValidCapsules(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                 const CAPSULE_SNAPSHOT *First, CAPSULE_SNAPSHOT *Capsules) {
  Capsules[0] = *First;
  for (UINTN Index = 1; Index < CapsuleCount; Index++) {
    if (!ReadValidCapsule(CapsuleHeaderArray, Index, &Capsules[Index])) {
      return FALSE;
    }
  }
  return TRUE;
}

// Pool for the capsules of a longer immediate set (boot time only), or null.
static CAPSULE_SNAPSHOT *AllocateSnapshots(UINTN CapsuleCount) {
  VOID *Pool = nullptr;

  if (CapsuleCount > ~(UINTN)0 / sizeof(CAPSULE_SNAPSHOT) ||
      EFI_ERROR(DriverGlobals.BootServices->AllocatePool(EfiBootServicesData, CapsuleCount * sizeof(CAPSULE_SNAPSHOT),
                                                         &Pool))) {
    return nullptr;
  }
  return (CAPSULE_SNAPSHOT *)Pool;
}

static EFI_STATUS UpdateImmediateCapsules(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                          const CAPSULE_SNAPSHOT *First) {
  CAPSULE_SNAPSHOT OnStack[IMMEDIATE_CAPSULES_ON_STACK];
  CAPSULE_SNAPSHOT *Capsules = OnStack;
  EFI_STATUS Status = EFI_INVALID_PARAMETER;

  if (CapsuleCount > IMMEDIATE_CAPSULES_ON_STACK) {
    Capsules = AllocateSnapshots(CapsuleCount);
    if (Capsules == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (ReadValidCapsules(CapsuleHeaderArray, CapsuleCount, First, Capsules)) {
    Status = ProcessCapsuleImmediately(Capsules, CapsuleCount);
  }
  if (Capsules != OnStack) {
    DriverGlobals.BootServices->FreePool(Capsules);
  }
  return Status;
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS ScatterGatherList) {
  CAPSULE_SNAPSHOT First;

  if (CapsuleCount == 0 || !ReadValidCapsule(CapsuleHeaderArray, 0, &First)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((First.Header.Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0) {
    return UpdatePersistentCapsules(CapsuleHeaderArray, CapsuleCount, &First, ScatterGatherList);
  }
  // Refused whatever the other capsules hold, so they need not be read.
  if (DriverGlobals.AtRuntime) {
    return EFI_INVALID_PARAMETER;
  }
  return UpdateImmediateCapsules(CapsuleHeaderArray, CapsuleCount, &First);
}
