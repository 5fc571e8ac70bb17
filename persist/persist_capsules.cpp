// The save path: selects the capsules to republish after the reset, brings
// equal GUIDs together and lays them back to back in the persist buffer.
// It uses no boot service, so it runs the same at boot time and at runtime.
// Sizes and GUIDs come from the headers as UpdateCapsule read them, never
// again from the caller's memory.
#include "core/memory.h"
#include "driver_globals.h"
#include "persist/persistence.h"

// Capsules of one GUID share a group number. Places[Group] gets a bit for
// each place that holds the group; at most 50 places, so one word each.
static VOID NumberGroups(const CAPSULE_SNAPSHOT *List, UINTN Count, UINT8 *GroupAt, UINT64 *Places) {
  UINT8 FirstOfGroup[MAX_PERSISTED_CAPSULES];
  UINTN Groups = 0;

  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_GUID *Guid = &List[Index].Header.CapsuleGuid;
    UINTN Group = 0;
    while (Group < Groups && !GuidsEqual(Guid, &List[FirstOfGroup[Group]].Header.CapsuleGuid)) {
      Group++;
    }
    if (Group == Groups) {
      FirstOfGroup[Groups++] = (UINT8)Index;
      Places[Group] = 0;
    }
    GroupAt[Index] = (UINT8)Group;
    Places[Group] |= 1ULL << Index;
  }
}

// One pass over the places, Order[Place] naming the capsule there: each place
// takes, when its group differs from the one before, the next later capsule
// of the previous group (the lowest bit of that group above the place). The
// bits stand in for a scan and positions move instead of 40-byte entries;
// only bits above the current place are kept exact.
static VOID GroupByGuid(const CAPSULE_SNAPSHOT *List, UINTN Count, UINT8 *Order) {
  UINT8 GroupAt[MAX_PERSISTED_CAPSULES];
  UINT64 Places[MAX_PERSISTED_CAPSULES];

  NumberGroups(List, Count, GroupAt, Places);
  for (UINTN Place = 0; Place < Count; Place++) {
    Order[Place] = (UINT8)Place;
  }
  UINT8 Previous = GroupAt[0];
  for (UINTN Place = 1; Place < Count; Place++) {
    const UINT8 Here = GroupAt[Place];
    const UINT64 Later = Places[Previous] & ~((2ULL << Place) - 1);
    if (Here == Previous || Later == 0) {
      Previous = Here;
      continue;
    }
    const UINTN Found = (UINTN)__builtin_ctzll(Later);
    const UINT8 Moved = Order[Place];
    Order[Place] = Order[Found];
    Order[Found] = Moved;
    GroupAt[Found] = Here;
    Places[Previous] &= ~(1ULL << Found);
    Places[Here] |= 1ULL << Found;
  }
}

// Writes one capsule at Dest and returns the byte after it: the rest of its
// checked CapsuleImageSize from the caller, then over it the header as read,
// stored directly (a fixed 28 bytes need no general copy).
// Body first, so that a capsule overlapping Dest from below is copied whole.
static UINT8 *AppendCapsule(UINT8 *Dest, const CAPSULE_SNAPSHOT *Capsule) {
  const UINT32 Size = Capsule->Header.CapsuleImageSize;
  const UINT8 *Source = (const UINT8 *)Capsule->Address;

  if (Source != Dest) {
    CopyMemory(Dest + sizeof(EFI_CAPSULE_HEADER), Source + sizeof(EFI_CAPSULE_HEADER),
               Size - sizeof(EFI_CAPSULE_HEADER));
    __builtin_memcpy(Dest, &Capsule->Header, sizeof(EFI_CAPSULE_HEADER));
  }
  return Dest + Size;
}

VOID SelectCapsuleToPersist(PERSIST_SELECTION *Selection, const CAPSULE_SNAPSHOT *Capsule) {
  if ((Capsule->Header.Flags & CAPSULE_FLAGS_PERSIST_AND_POPULATE) != CAPSULE_FLAGS_PERSIST_AND_POPULATE) {
    return;
  }
  if (Selection->Count < MAX_PERSISTED_CAPSULES && Capsule != &Selection->Capsules[Selection->Count]) {
    Selection->Capsules[Selection->Count] = *Capsule;
  }
  Selection->Count++;
}

EFI_STATUS PersistCapsulesInMemory(PERSIST_SELECTION *Selection) {
  UINT64 Total = 0;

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
  UINT8 Order[MAX_PERSISTED_CAPSULES];
  GroupByGuid(Selection->Capsules, Selection->Count, Order);

  UINT8 *Dest = (UINT8 *)DriverGlobals.PersistBuffer;
  for (UINTN Index = 0; Index < Selection->Count; Index++) {
    Dest = AppendCapsule(Dest, &Selection->Capsules[Order[Index]]);
  }
  SAVE_CAPSULES_CONTEXT Context = {(UINT32)Total, 0, (UINT64)(UINTN)DriverGlobals.PersistBuffer,
                                   DriverGlobals.PersistBufferPhysical, EFI_SUCCESS};
  return SavePersistedBlock(&Context);
}
