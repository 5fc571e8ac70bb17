// The save path: selects the capsules to republish after the reset, brings
// equal GUIDs together and lays them back to back in the persist buffer.
// It uses no boot service, so it runs the same at boot time and at runtime.
// Sizes and GUIDs come from the headers as UpdateCapsule read them, never
// again from the caller's memory.
#include "core/memory.h"
#include "driver_globals.h"
#include "persist/persistence.h"

static VOID SwapEntries(CAPSULE_SNAPSHOT *List, UINTN First, UINTN Second) {
  CAPSULE_SNAPSHOT Entry = List[First];
  List[First] = List[Second];
  List[Second] = Entry;
}

// One pass: each position takes, when it differs from the one before, the
// next later capsule of the previous GUID.
static VOID GroupByGuid(CAPSULE_SNAPSHOT *List, UINTN Count) {
  for (UINTN Position = 1; Position < Count; Position++) {
    const EFI_GUID *Previous = &List[Position - 1].Header.CapsuleGuid;
    if (GuidsEqual(&List[Position].Header.CapsuleGuid, Previous)) {
      continue;
    }
    for (UINTN Later = Position + 1; Later < Count; Later++) {
      if (GuidsEqual(&List[Later].Header.CapsuleGuid, Previous)) {
        SwapEntries(List, Position, Later);
        break;
      }
    }
  }
}

// Writes one capsule at Dest and returns the byte after it: the rest of its
// checked CapsuleImageSize from the caller, then over it the header as read.
// Body first, so that a capsule overlapping Dest from below is copied whole.
static UINT8 *AppendCapsule(UINT8 *Dest, const CAPSULE_SNAPSHOT *Capsule) {
  UINT32 Size = Capsule->Header.CapsuleImageSize;
  const UINT8 *Source = (const UINT8 *)Capsule->Address;

  if (Source != Dest) {
    CopyMemory(Dest + sizeof(EFI_CAPSULE_HEADER), Source + sizeof(EFI_CAPSULE_HEADER),
               Size - sizeof(EFI_CAPSULE_HEADER));
    CopyMemory(Dest, &Capsule->Header, sizeof(EFI_CAPSULE_HEADER));
  }
  return Dest + Size;
}

VOID SelectCapsuleToPersist(PERSIST_SELECTION *Selection, const CAPSULE_SNAPSHOT *Capsule) {
  if ((Capsule->Header.Flags & CAPSULE_FLAGS_PERSIST_AND_POPULATE) != CAPSULE_FLAGS_PERSIST_AND_POPULATE) {
    return;
  }
  if (Selection->Count < MAX_PERSISTED_CAPSULES) {
    Selection->Capsules[Selection->Count] = *Capsule;
  }
  Selection->Count++;
}

EFI_STATUS PersistCapsulesInMemory(PERSIST_SELECTION *Selection) {
  SAVE_CAPSULES_CONTEXT Context;
  UINT64 Total = 0;

  ZeroMemory(&Context, sizeof(Context));
  if (Selection->Count == 0) {
    return EFI_NOT_FOUND;
  }
  if (Selection->Count > MAX_PERSISTED_CAPSULES) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Selection->Count; Index++) {
    Total += Selection->Capsules[Index].Header.CapsuleImageSize;
  }
  if (DriverGlobals.PersistBuffer == nullptr || Total > PERSIST_BUFFER_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  GroupByGuid(Selection->Capsules, Selection->Count);

  UINT8 *Dest = (UINT8 *)DriverGlobals.PersistBuffer;
  for (UINTN Index = 0; Index < Selection->Count; Index++) {
    Dest = AppendCapsule(Dest, &Selection->Capsules[Index]);
  }
  Context.Size = (UINT32)Total;
  Context.Buffer = (UINT64)(UINTN)DriverGlobals.PersistBuffer;
  Context.PhysicalBuffer = DriverGlobals.PersistBufferPhysical;
  return SavePersistedBlock(&Context);
}
