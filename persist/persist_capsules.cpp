// The save path: selects the capsules to republish after the reset, brings
// equal GUIDs together and lays them back to back in the persist buffer.
// It uses no boot service, so it runs the same at boot time and at runtime.
#include "core/memory.h"
#include "driver_globals.h"
#include "persist/persistence.h"

static VOID SwapEntries(EFI_CAPSULE_HEADER **List, UINTN First, UINTN Second) {
  EFI_CAPSULE_HEADER *Entry = List[First];
  List[First] = List[Second];
  List[Second] = Entry;
}

// One pass: each position takes, when it differs from the one before, the
// next later capsule of the previous GUID.
static VOID GroupByGuid(EFI_CAPSULE_HEADER **List, UINTN Count) {
  for (UINTN Position = 1; Position < Count; Position++) {
    const EFI_GUID *Previous = &List[Position - 1]->CapsuleGuid;
    if (GuidsEqual(&List[Position]->CapsuleGuid, Previous)) {
      continue;
    }
    for (UINTN Later = Position + 1; Later < Count; Later++) {
      if (GuidsEqual(&List[Later]->CapsuleGuid, Previous)) {
        SwapEntries(List, Position, Later);
        break;
      }
    }
  }
}

EFI_STATUS PersistCapsulesInMemory(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount) {
  SAVE_CAPSULES_CONTEXT Context;
  EFI_CAPSULE_HEADER *Selected[MAX_PERSISTED_CAPSULES];
  UINTN SelectedCount = 0;
  UINT64 Total = 0;

  ZeroMemory(&Context, sizeof(Context));
  for (UINTN Index = 0; Index < CapsuleCount; Index++) {
    EFI_CAPSULE_HEADER *Header = CapsuleHeaderArray[Index];
    if ((Header->Flags & CAPSULE_FLAGS_PERSIST_AND_POPULATE) != CAPSULE_FLAGS_PERSIST_AND_POPULATE) {
      continue;
    }
    if (SelectedCount == MAX_PERSISTED_CAPSULES) {
      return EFI_OUT_OF_RESOURCES;
    }
    Selected[SelectedCount++] = Header;
    Total += Header->CapsuleImageSize;
  }
  if (SelectedCount == 0) {
    return EFI_NOT_FOUND;
  }
  if (DriverGlobals.PersistBuffer == nullptr || Total > PERSIST_BUFFER_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  GroupByGuid(Selected, SelectedCount);

  UINT8 *Dest = (UINT8 *)DriverGlobals.PersistBuffer;
  for (UINTN Index = 0; Index < SelectedCount; Index++) {
    UINT32 Size = Selected[Index]->CapsuleImageSize;
    if (Size != 0 && (const VOID *)Selected[Index] != Dest) {
      CopyMemory(Dest, Selected[Index], Size);
    }
    Dest += Size;
  }
  Context.Size = (UINT32)Total;
  Context.Buffer = (UINT64)(UINTN)DriverGlobals.PersistBuffer;
  Context.PhysicalBuffer = DriverGlobals.PersistBufferPhysical;
  return SavePersistedBlock(&Context);
}
